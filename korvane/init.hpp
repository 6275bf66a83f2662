#pragma once
// The node's start-up paths and its run loop. Each runs on rt.main(), the main thread's
// io_context, and yields the outcome that the main flow turns into the exit status: success
// (status 0), Error::Stopped (status 0 after a record) or any other error (status 255).

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/channel.hpp"
#include "core/ring.hpp"
#include "core/runtime.hpp"
#include "korvane/config.hpp"
#include "korvane/init_error.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"

namespace tarvo::rest::client {
class ApiClient;
}

namespace korvane::init {

using Result = boost::asio::awaitable<std::expected<void, Error>>;

// Founds a new cluster with this node as node 1, its only node and leader, then runs the node.
Result init_leader(core::Runtime& rt, config::Config config);
// Joins the running cluster, then runs the node.
Result init_node(core::Runtime& rt, config::Config config);

// The run loop, the last stage of both paths: passes every cluster event on to the HTTP API's
// event ring, the health check and the peer client's map, and acts on it; watches the local
// server. Success once this node is stopped, Stopped when the event queue ends. A failed
// promotion, a re-pointing that keeps failing at a leader the cluster hears (init_run.hpp), or
// the local server found down on a node that is not the leader, ends the process with status
// 255 after its record (target "korvane::init").
Result run_node(core::Runtime& rt, core::ring::Sender<tarvo::cluster::events::Event> api_events,
                tarvo::cluster::controller::ClusterCtl ctl, tarvo::rest::client::ApiClient client,
                core::channel::UnboundedReceiver<tarvo::cluster::events::Event> events,
                const config::Config& config, tarvo::NodeId id);

}  // namespace korvane::init
