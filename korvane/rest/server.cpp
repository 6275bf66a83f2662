/*
 * Starts the node's HTTP API. The endpoint's host-and-port text names the address in the built-in
 * documents. Those documents and the cluster, zeb, database and event handles then go into one
 * service::Api, and listen() gets a factory whose handlers each hold a copy of that Api. Setup
 * failures come back as a ServerError, whose text, cause and debug visit its two alternatives.
 */
#include "korvane/rest/server.hpp"

#include <fmt/format.h>

#include <memory>
#include <sstream>

#include "core/overloaded.hpp"
#include "korvane/rest/content.hpp"
#include "korvane/rest/listener.hpp"
#include "korvane/rest/service.hpp"

namespace korvane::rest {

namespace {

// The endpoint as host and port, an IPv6 host in brackets: "10.0.0.5:3000", "[fd00::5]:3000".
std::string host_and_port(const boost::asio::ip::tcp::endpoint& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

}  // namespace

std::string ServerError::text() const {
  return std::visit(
      core::Overloaded{
          [](const Bind& e) { return fmt::format("error binding http server to {}", e.address); },
          [](const StaticContent&) -> std::string { return "error reading static content"; },
      },
      variant_);
}

const core::Error* ServerError::cause() const {
  // Both alternatives carry a source, so the cause is never null.
  return std::visit([](const auto& e) -> const core::Error* { return &e.source; }, variant_);
}

std::string ServerError::description() const {
  return qualified_name();
}

std::string ServerError::debug() const {
  return std::visit(
      core::Overloaded{
          [](const Bind& e) {
            return fmt::format("Bind({:?}, {})", e.address, e.source.debug());
          },
          [](const StaticContent& e) { return fmt::format("StaticContent({})", e.source.debug()); },
      },
      variant_);
}

std::expected<void, ServerError> http_server(
    boost::asio::io_context& main, boost::asio::ip::tcp::endpoint address,
    korvane::zeb::ZebConfig zeb, tarvo::cluster::controller::ClusterCtl ctl,
    std::string local_conninfo, core::ring::Receiver<tarvo::cluster::events::Event> events,
    core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_events, boost::asio::any_io_executor workers) {
  const std::string host_port = host_and_port(address);
  auto content = content::StaticContent::build(host_port);
  // If the documents fail to build, nothing is bound.
  if (!content)
    return std::unexpected(ServerError::StaticContent{std::move(content).error()});
  // The documents sit behind a const shared_ptr, so each copy of api shares one set of them.
  const service::Api api(std::make_shared<const content::StaticContent>(std::move(*content)),
                         std::move(ctl), std::move(zeb), std::move(local_conninfo),
                         std::move(events), std::move(rpc_events), std::move(workers));
  // keeps_body is given the route table's lookup, so a request's body is kept only when its route
  // reads it.
  auto bound = listen(
      main, address,
      [api]() -> Handler {
        // The factory and each handler capture api by value, so every handler owns its own Api.
        return [api](base::Request request) { return api.call(std::move(request)); };
      },
      Limits{.keeps_body = service::Api::takes_body});
  // The error names the address as text, in the same form the documents were built with.
  if (!bound)
    return std::unexpected(ServerError::Bind{host_port, bound.error()});
  return {};
}

}  // namespace korvane::rest
