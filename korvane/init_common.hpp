#pragma once
// What founding a cluster and joining one share: the check of the operating-system user, and
// the start of the node's HTTP API with the event ring that the run loop feeds.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "core/ip.hpp"
#include "core/ring.hpp"
#include "core/runtime.hpp"
#include "korvane/config.hpp"
#include "korvane/init_error.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/rpc.hpp"

namespace korvane::init {

// The entries of the HTTP API's event ring; the oldest goes when it is full.
inline constexpr std::size_t kApiEventCapacity = 128;

// The user database's name of the effective user id, or "unknown" when there is none or it is
// not UTF-8 text.
std::string effective_user_name();

// `name` when it is valid UTF-8, else "unknown"; nullptr is "unknown".
std::string user_name_or_unknown(const char* name);

// WrongUser naming `admin_user` unless the effective user's name equals it byte for byte.
std::expected<void, Error> require_admin_user(const std::string& admin_user);

boost::asio::ip::tcp::endpoint api_endpoint(const core::IpAddress& ip, std::uint16_t port);

// Starts the HTTP server on (ip, api-port) over a copy of the `zeb` settings, `local_conninfo`
// and a clone of `ctl`, reading a new event ring and `rpc_events`. The ring's sending end, for
// the run loop, or HttpServer with the server's error.
std::expected<core::ring::Sender<tarvo::cluster::events::Event>, Error> start_api(
    core::Runtime& rt, const config::Config& config,
    const tarvo::cluster::controller::ClusterCtl& ctl, std::string local_conninfo,
    core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_events);

}  // namespace korvane::init
