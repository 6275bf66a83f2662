// The write routes: parameters checked in their route's order, one controller write, and the
// answer once the change is applied. A node that is not the leader names the leader instead.

#include <cstdint>
#include <utility>

#include "core/ip.hpp"
#include "core/json.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/rest/service_query.hpp"
#include "tarvo/node.hpp"
#include "tarvo/state/config.hpp"

namespace korvane::rest::service {

namespace {

using ClusterError = tarvo::cluster::internal::Error;
using tarvo::NodeId;

// A refusal because this node is not leader comes in two forms: NotLeader directly, or PushLog
// whose source state error is NotLeader. Both are answered by naming the leader; every other error
// passes through as a cluster error.
bool refused_as_follower(const ClusterError& error) {
  if (error.is<ClusterError::NotLeader>())
    return true;
  const auto* push = error.get_if<ClusterError::PushLog>();
  return push != nullptr &&
         push->source.get_if<ClusterError::StateError::NotLeader>() != nullptr;
}

// The id is taken from the path through path_id, then parsed as an unsigned 64-bit integer. A bad
// segment ("%zz") and a bad number ("", "-4", too large) both become ParseNode carrying the cause
// text. For "/node/" that text is "cannot parse integer from empty string".
std::expected<NodeId, Error> node_from_path(std::string_view target) {
  auto segment = path_id(target);
  if (!segment)
    return std::unexpected(Error::ParseNode{core::make_cause(segment.error())});
  auto id = parse_unsigned<std::uint64_t>(*segment);
  if (!id)
    return std::unexpected(Error::ParseNode{core::make_cause(id.error())});
  return NodeId{*id};
}

struct NewNodeParams {
  core::IpAddress ip;
  tarvo::NodeRole role;
};

std::expected<NewNodeParams, Error> new_node_params(std::string_view target) {
  const auto pairs = query_pairs(target);
  // An unparsable query and a query without ip both give MissingIp.
  const auto ip_text = pairs ? first_value(*pairs, "ip") : std::nullopt;
  if (!ip_text)
    return std::unexpected(Error::MissingIp{});
  const auto ip = core::IpAddress::parse(*ip_text);
  if (!ip)
    return std::unexpected(Error::ParseIp{});
  // pairs holds a value here, because ip_text could only come from it.
  const auto role_text = first_value(*pairs, "role");
  if (!role_text)
    return std::unexpected(Error::MissingRole{});
  const auto role = tarvo::NodeRole::parse(*role_text);
  // The unknown role carries the raw text, not percent-decoded: "%7A" is reported as "%7A".
  if (!role)
    return std::unexpected(Error::UnknownRole{std::string(*role_text)});
  return NewNodeParams{*ip, *role};
}

// Only the first node= counts. "node=1&node=2" sets leader 1, and "node=&node=2" fails on the
// empty value.
std::expected<NodeId, Error> leader_param(std::string_view target) {
  const auto pairs = query_pairs(target);
  const auto text = pairs ? first_value(*pairs, "node") : std::nullopt;
  if (!text)
    return std::unexpected(Error::MissingNode{});
  auto id = parse_unsigned<std::uint64_t>(*text);
  if (!id)
    return std::unexpected(Error::ParseNode{core::make_cause(id.error())});
  return NodeId{*id};
}

struct ReadyParams {
  NodeId id;
  std::uint16_t db_port;
  std::uint16_t api_port;
};

// The checks run in this order: query present, path id, db-port, api-port. Without any query the
// answer is MissingDbPort even when the path id is bad ("/node/x"). With a query, the path id is
// checked before the ports.
std::expected<ReadyParams, Error> ready_params(std::string_view target) {
  const auto pairs = query_pairs(target);
  if (!pairs)
    return std::unexpected(Error::MissingDbPort{});
  auto id = node_from_path(target);
  if (!id)
    return std::unexpected(std::move(id).error());
  const auto db_text = first_value(*pairs, "db-port");
  if (!db_text)
    return std::unexpected(Error::MissingDbPort{});
  // Parsed as 16-bit: 70000 and 65536 are too large, and a leading "+" is accepted ("+1" gives 1).
  const auto db_port = parse_unsigned<std::uint16_t>(*db_text);
  if (!db_port)
    return std::unexpected(Error::ParseDbPort{db_port.error()});
  const auto api_text = first_value(*pairs, "api-port");
  if (!api_text)
    return std::unexpected(Error::MissingApiPort{});
  const auto api_port = parse_unsigned<std::uint16_t>(*api_text);
  if (!api_port)
    return std::unexpected(Error::ParseApiPort{api_port.error()});
  return ReadyParams{*id, *db_port, *api_port};
}

}  // namespace

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete in these routes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Runs after a write fails. A refusal not caused by lost leadership becomes a cluster error.
// Otherwise the is-leader check runs again. If it now succeeds, leadership reached this node in
// between and the answer is TryLater. If not, its own refusal answers: the leader's JSON, or no
// leader.
Handled Api::refused_write(ClusterCtl ctl, ClusterError error) {
  if (!refused_as_follower(error))
    co_return std::unexpected(Error::Cluster{std::move(error)});
  // The change was not made. Should the map read now name this node as leader, leadership moved
  // in between: the client may send the request again.
  auto check = co_await is_leader_future(std::move(ctl));
  if (check)
    co_return std::unexpected(Error::Cluster{ClusterError::TryLater{}});
  co_return check;
}

// After the add is committed, the map is read again, so the answer shows it with the new node. A
// failed read is answered as a cluster error even though the node was added.
Handled Api::add_node(ClusterCtl ctl, base::Request request) {
  const auto params = new_node_params(request.target);
  if (!params)
    co_return std::unexpected(params.error());
  auto added = co_await ctl.add_node(params->ip, params->role);
  if (!added)
    co_return co_await refused_write(std::move(ctl), std::move(added).error());
  auto current = co_await ctl.get_map();
  if (!current)
    co_return std::unexpected(Error::Cluster{std::move(current).error()});
  added->map = std::move(current->second);
  co_return json_answer(core::json::to_string(*added));
}

// A body that is not a valid Config gives a RequestBody error before anything is sent. Next the
// settings are checked at this node's clock tick. With a 500ms tick, heartbeat 10ms and
// node-timeout 20ms is refused. If the snapshot fails, check gets nullopt as the tick.
Handled Api::set_config(ClusterCtl ctl, base::Request request) {
  auto config = core::json::from_string<tarvo::state::config::Config>(request.body);
  if (!config)
    co_return std::unexpected(Error::RequestBody{std::move(config).error()});
  // The settings take effect on this node at the clock tick it started with.
  auto latest = co_await ctl.snapshot();
  const auto tick = latest ? (*latest)->tick : std::nullopt;
  if (auto checked = tarvo::state::config::check(*config, tick); !checked)
    co_return std::unexpected(
        Error::RequestBody{core::json::ReadError(std::move(checked).error())});
  // config is moved only after the check has read it.
  auto written = co_await ctl.update_config(std::move(*config));
  if (!written)
    co_return co_await refused_write(std::move(ctl), std::move(written).error());
  co_return accepted_answer();
}

Handled Api::set_leader(ClusterCtl ctl, base::Request request) {
  const auto id = leader_param(request.target);
  if (!id)
    co_return std::unexpected(id.error());
  auto written = co_await ctl.set_leader(*id);
  if (!written)
    co_return co_await refused_write(std::move(ctl), std::move(written).error());
  co_return accepted_answer();
}

Handled Api::remove_node(ClusterCtl ctl, base::Request request) {
  const auto id = node_from_path(request.target);
  if (!id)
    co_return std::unexpected(id.error());
  auto written = co_await ctl.remove_node(*id);
  if (!written)
    co_return co_await refused_write(std::move(ctl), std::move(written).error());
  co_return accepted_answer();
}

// The id comes from the path; both ports come from the query.
Handled Api::zeb_ready(ClusterCtl ctl, base::Request request) {
  const auto params = ready_params(request.target);
  if (!params)
    co_return std::unexpected(params.error());
  auto written = co_await ctl.zeb_ready(params->id, params->db_port, params->api_port);
  if (!written)
    co_return co_await refused_write(std::move(ctl), std::move(written).error());
  co_return accepted_answer();
}

Handled Api::zeb_down(ClusterCtl ctl, base::Request request) {
  const auto id = node_from_path(request.target);
  if (!id)
    co_return std::unexpected(id.error());
  auto written = co_await ctl.zeb_down(*id);
  if (!written)
    co_return co_await refused_write(std::move(ctl), std::move(written).error());
  co_return accepted_answer();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace korvane::rest::service
