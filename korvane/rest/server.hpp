#pragma once
// The node's HTTP API on its API port: HTTP/1.1 and HTTP/2 on one cleartext port.
//
//   auto served = korvane::rest::http_server(rt.main(), {ip, api_port}, zeb, ctl,
//                                            local_conninfo, events, rpc_events, rt.workers());
//   if (!served) ... core::chain_text(served.error()) ...
//
// Returns once the listener is bound and its accept loop started on `main`, the main thread's
// io_context, which then runs every connection and request task. `workers` runs the connection
// tasks of the database sessions that the routes open (GET /sql/readonly).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/ring.hpp"
#include "core/sum_type.hpp"
#include "korvane/zeb/config.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/rpc.hpp"

namespace korvane::rest {

struct ServerErrorAlternatives {
  // The listener could not be bound to the address.
  struct Bind {
    std::string address;
    core::OsError source;
  };
  // The built-in documents could not be built.
  struct StaticContent {
    core::ForeignError source;
  };
  using Variant = std::variant<Bind, StaticContent>;
};

// Why the server did not start.
class ServerError final : public core::Error,
                          public core::SumType<ServerError, ServerErrorAlternatives> {
 public:
  using SumType::SumType;

  // "error binding http server to {address}" or "error reading static content".
  std::string text() const override;
  const core::Error* cause() const override;
  std::string description() const override;
  std::string debug() const override;
};

std::expected<void, ServerError> http_server(
    boost::asio::io_context& main, boost::asio::ip::tcp::endpoint address,
    korvane::zeb::ZebConfig zeb, tarvo::cluster::controller::ClusterCtl ctl,
    std::string local_conninfo, core::ring::Receiver<tarvo::cluster::events::Event> events,
    core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_events, boost::asio::any_io_executor workers);

}  // namespace korvane::rest
