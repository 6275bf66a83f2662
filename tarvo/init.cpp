/*
 * Joins this node to a running cluster. init_listener runs discovery and builds a cluster map and
 * peer client from the answer. When find_own matches this node's ip it rejoins as an existing
 * member; otherwise it asks the leader to add it. It then starts the listener cluster task with
 * the resulting NewNode. Any failure before that start returns an Error wrapping the discovery or
 * REST client error, so nothing has been started yet; the Error methods name and describe those
 * two alternatives for chained error output.
 */
#include "tarvo/init.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tarvo::init {

namespace {

constexpr std::string_view kTarget = "tarvo::init";

using cluster::commands::NewNode;
using rest::client::ApiClient;

// This node's identifier when it is a member already: the first member, in map order, with this
// node's ip (same family and address).
std::optional<NodeId> find_own(const cluster_map::Nodes& nodes, const core::IpAddress& ip) {
  // Compares with core::IpAddress equality, so an IPv4-mapped IPv6 address does not match its IPv4
  // form; an empty map yields nullopt.
  const auto own =
      std::ranges::find_if(nodes, [&](const auto& member) { return member.second.ip == ip; });
  if (own == nodes.end())
    return std::nullopt;
  return own->first;
}

// A member rejoins with the cluster's current information and the discovered map.
boost::asio::awaitable<std::expected<NewNode, Error>> rejoin(ApiClient& client, NodeId id,
                                                             cluster_map::ClusterMap map) {
  // Only the term, applied index, logs and config come from the info answer; the identifier and
  // map come from the caller, so a failed info request is the only error path here.
  auto info = co_await client.get_info();
  if (!info)
    co_return std::unexpected(Error::Api{std::move(info).error()});
  co_return NewNode{
      .node_id = id,
      .term = info->term,
      .applied_index = info->applied_index,
      .logs = std::move(info->logs),
      .map = std::move(map),
      .config = std::move(info->config),
  };
}

}  // namespace

std::string Error::text() const {
  return std::visit(core::Overloaded{
                        [](const Api&) -> std::string { return "unexpected rest api error"; },
                        [](const Discovery&) -> std::string { return "cannot get cluster map"; },
                    },
                    variant_);
}

const core::Error* Error::cause() const {
  // Both alternatives hold a field named source, so one generic lambda serves them; the pointer
  // refers into variant_ and is valid only while this Error lives.
  return std::visit([](const auto& e) -> const core::Error* { return &e.source; }, variant_);
}

std::string Error::description() const {
  return std::holds_alternative<Api>(variant_) ? "Error :: Api" : "Error :: Discovery";
}

std::string Error::debug() const {
  return std::visit(
      core::Overloaded{
          [](const Api& e) { return fmt::format("Api {{ source: {:?} }}", e.source); },
          [](const Discovery& e) { return fmt::format("Discovery {{ source: {:?} }}", e.source); },
      },
      variant_);
}

boost::asio::awaitable<std::expected<Listener, Error>> init_listener(core::Runtime& rt,
                                                                     config::NodeConfig settings,
                                                                     NodeRole role) {
  auto found = co_await settings.discovery();
  if (!found)
    co_return std::unexpected(Error::Discovery{std::move(found).error()});
  cluster_map::ClusterMap map{found->leader, std::move(found->nodes)};
  ApiClient client(rt.workers(), map);

  // settings.ip is read here and in the log below before settings is moved into run_listener_node
  // at the end.
  const auto own = find_own(map.nodes, settings.ip);
  const bool member = own.has_value();
  std::expected<NewNode, Error> joined;
  if (member) {
    KLOG_INFO(kTarget, "found our node@{} in the cluster map", *own);
    joined = co_await rejoin(client, *own, std::move(map));
  } else {
    KLOG_INFO(kTarget, "asking leader@{} to add this node with ip {} as {}", map.leader,
              settings.ip, role);
    auto added = co_await client.add_node(settings.ip, role);
    if (added)
      joined = std::move(*added);
    else
      joined = std::unexpected(Error::Api{std::move(added).error()});
  }
  if (!joined)
    co_return std::unexpected(std::move(joined).error());

  const NodeId id = joined->node_id;
  auto handles = cluster::run_listener_node(rt, std::move(*joined), std::move(settings));
  co_return Listener{std::move(client), id, member, std::move(handles)};
}

}  // namespace tarvo::init
