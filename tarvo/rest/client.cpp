/*
 * Sends requests to the peers' HTTP API, retrying until a final answer. `execute` runs
 * time-bounded attempts over one cached HTTP/2 connection, maps each status to an action with
 * `classify`, and pauses with doubling backoff until a 200, a final refusal or the deadline.
 * `connection_`, `map_.leader` and `position_` are shared state: `change_node`, `remove_target`
 * and `follow` rewrite the target and drop the connection, so the next `execute_internal`
 * reconnects. The public request methods build a request, run `execute`, then read the body as
 * JSON or text and update the local map copy.
 */
#include "tarvo/rest/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <iterator>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"

namespace tarvo::rest::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tarvo::rest::client";

// "10.0.0.1:8080", or "[fd00::1]:8080" for IPv6.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  // IPv6 addresses are bracketed so the port's colon is not read as part of the address:
  // "[fd00::1]:8080".
  const auto address = endpoint.address();
  if (address.is_v6())
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Copies the address's bytes in order into asio's byte array for the matching family.
tcp::endpoint to_endpoint(const core::IpAddress& ip, std::uint16_t port) {
  const auto bytes = ip.bytes();
  if (ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return {asio::ip::address_v4(b), port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return {asio::ip::address_v6(b), port};
}

// What made an attempt not end the request, for the error that gives up.
core::Cause outcome_cause(std::string text) {
  return h2::http_cause(std::move(text));
}

// Why bytes are not UTF-8: "invalid utf-8 sequence of {n} bytes from index {i}", or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside a character.
std::optional<std::string> utf8_error(std::string_view text) {
  // Walks the text one character at a time. A lead byte fixes the character's width, and each
  // continuation byte is then checked against the UTF-8 ranges.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = bytes[i];
    std::size_t width = 0;
    // The second byte's range narrows for the leads E0, ED, F0 and F4. This rejects overlong
    // forms, surrogates and code points above U+10FFFF; later bytes always use 80..BF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      // Bytes 80..C1 and F5..FF cannot start a character. For example, "\xC0" at index 3 yields
      // "of 1 bytes from index 3".
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Example: "\xE2\x82" needs 3 bytes, but at k = 2 the index is past the end, so it is
      // incomplete from index 0.
      if (i + k >= text.size())
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char b = bytes[i + k];
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

ApiClient::ApiClient(asio::any_io_executor workers, cluster_map::ClusterMap map, RetryPolicy policy)
    : workers_(std::move(workers)), policy_(policy), map_(std::move(map)) {
  // position_of gives 0 when the leader is not in the map, so the rotation then starts from the
  // front.
  position_ = position_of(map_.leader);
}

std::size_t ApiClient::position_of(NodeId id) const {
  auto it = map_.nodes.find(id);
  // The position is the entry's index in the map's iteration order, the order that change_node
  // rotates through.
  return it == map_.nodes.end() ? 0
                                : static_cast<std::size_t>(std::distance(map_.nodes.begin(), it));
}

std::optional<tcp::endpoint> ApiClient::leader_address() const {
  auto it = map_.nodes.find(map_.leader);
  if (it == map_.nodes.end() || !it->second.api_port)
    return std::nullopt;
  return to_endpoint(it->second.ip, *it->second.api_port);
}

void ApiClient::change_node() {
  // The connection is dropped before the search, so even when no node qualifies, the next attempt
  // reconnects.
  connection_.reset();
  const std::size_t count = map_.nodes.size();
  // Visits each entry once, starting after the current position and wrapping. With 3 nodes at
  // position 2, it checks 0, 1, then 2, so the current target itself is considered last. With no
  // nodes, nothing is visited.
  for (std::size_t step = 0; step < count; ++step) {
    position_ = (position_ + 1) % count;
    const auto& node =
        std::next(map_.nodes.begin(), static_cast<std::ptrdiff_t>(position_))->second;
    if (node.role == NodeRole::ZEB && node.db_port && node.id != node_id_) {
      map_.leader = node.id;
      return;
    }
  }
  KLOG_WARN(kTarget, "no ready database node to turn to, staying with node@{}", map_.leader);
}

// Example: with nodes [A, B, C] and target B at position 1, the erase leaves [A, C] and the
// position becomes (1 + 2 - 1) % 2 = 0. change_node then steps to C, the entry after B. A target
// missing from the map changes nothing.
void ApiClient::remove_target() {
  auto it = map_.nodes.find(map_.leader);
  if (it == map_.nodes.end())
    return;
  map_.nodes.erase(it);
  // The entries after the removed one moved up by one: the rotation goes on with the next one.
  const std::size_t count = map_.nodes.size();
  if (count > 0)
    position_ = (position_ + count - 1) % count;
}

base::Request ApiClient::build(std::string method, std::string path) const {
  // Without a target address the authority stays empty, which means the connection's peer.
  base::Request request{std::move(method), {}, std::move(path), {}, {}};
  if (auto address = leader_address())
    request.authority = endpoint_text(*address);
  return request;
}

asio::awaitable<std::expected<base::Response, Error>> ApiClient::execute_internal(
    const base::Request& request) {
  auto address = leader_address();
  // The owner may have moved the target since the connection was opened, or the peer may have
  // closed the connection between requests.
  if (connection_ && (address != connection_peer_ || connection_->closed()))
    connection_.reset();
  if (!connection_) {
    if (!address) {
      co_return std::unexpected(Error::IO{
          outcome_cause(fmt::format("node@{} is not a member with an api port", map_.leader))});
    }
    KLOG_INFO(kTarget, "http connecting to {}", endpoint_text(*address));
    // A failure at the TCP stage counts as IO; a failure at any later stage counts as Exchange.
    auto connected = co_await h2::SendRequest::connect(base::RuntimeExecutor(workers_), *address);
    if (!connected) {
      if (connected.error().stage == h2::ConnectError::Stage::Tcp)
        co_return std::unexpected(Error::IO{connected.error().source});
      co_return std::unexpected(Error::Exchange{connected.error().source});
    }
    connection_.emplace(std::move(*connected));
    // Recording the peer lets a later request notice that the target moved and reconnect.
    connection_peer_ = *address;
  }
  // Yields the response head only; its body is read separately through the Response.
  auto response = co_await connection_->send(request);
  if (!response)
    co_return std::unexpected(Error::Exchange{std::move(response).error()});
  co_return std::move(*response);
}

asio::awaitable<std::expected<base::Response, Error>> ApiClient::bounded_attempt(
    const base::Request& request, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The race cancels the slower side. Index 0 means execute_internal finished first, with a
  // response or its own error.
  auto outcome = co_await (execute_internal(request) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0)
    co_return std::move(std::get<0>(outcome));
  // Without a connection the time went on connecting; with one, on waiting for the head.
  const bool opened = connection_.has_value();
  // After a timeout, whatever was opened is dropped, so a half-finished exchange is never reused.
  connection_.reset();
  if (!opened)
    co_return std::unexpected(Error::IO{core::make_cause(core::OsError(ETIMEDOUT))});
  co_return std::unexpected(
      Error::Exchange{outcome_cause(fmt::format("no response within {}ms", limit.count()))});
}

asio::awaitable<std::expected<std::string, Error>> ApiClient::read_body(base::Response& response) {
  // The body wait gets its own bound, separate from attempt_limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, policy_.body_limit);
  auto outcome = co_await (response.body() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    connection_.reset();  // the stream is stuck; do not reuse its connection
    co_return std::unexpected(Error::ReadBody{
        outcome_cause(fmt::format("no complete body within {}ms", policy_.body_limit.count()))});
  }
  auto& body = std::get<0>(outcome);
  if (!body)
    co_return std::unexpected(Error::ReadBody{body.error()});
  co_return std::move(*body);
}

asio::awaitable<std::string> ApiClient::read_reason(base::Response& response) {
  auto body = co_await read_body(response);
  if (!body) {
    // read_body fails only with ReadBody, so this pointer is set whenever body holds an error.
    const auto* read = body.error().get_if<Error::ReadBody>();
    co_return fmt::format("cannot read response body: {}", read->source->text());
  }
  if (auto bad = utf8_error(*body))
    co_return fmt::format("cannot read response body as utf8: {}", *bad);
  co_return std::move(*body);
}

// Only 200 ends a request with success. Any other status, including other 2xx codes, falls to
// ChangeNode with no record or cause, so execute reads the body for the reason.
Outcome classify(unsigned status) {
  using core::log::Level;
  switch (status) {
    case 200:
      return {.action = Action::Done};
    case 410:
      return {.action = Action::Retry,
              .level = Level::Warn,
              .record = "http 410: log missed, try later",
              .cause = "http 410: log missed, try later"};
    case 412:
      return {.action = Action::ChangeNode,
              .level = Level::Info,
              .record = "http 412: node not ready, changing node",
              .cause = "http 412: node not ready"};
    case 417:
      // Follow has no cause of its own; follow() supplies it once it has read the body.
      return {.action = Action::Follow, .level = Level::Info, .record = "http 417: leader changed"};
    case 420:
      // No record here: execute logs the refusal together with the reason it reads from the body.
      return {.action = Action::Stop};
    case 530:
      return {.action = Action::ChangeNode,
              .level = Level::Warn,
              .record = "http 530: cluster leader is not elected, changing node",
              .cause = "http 530: cluster leader is not elected"};
    case 531:
      return {.action = Action::ChangeNode,
              .remove_target = true,
              .level = Level::Warn,
              .record = "http 531: node removed from cluster, changing node",
              .cause = "http 531: node removed from cluster"};
    default:
      return {.action = Action::ChangeNode};
  }
}

asio::awaitable<std::expected<core::Cause, Error>> ApiClient::follow(base::Response& response) {
  auto body = co_await read_body(response);
  if (!body)
    co_return std::unexpected(std::move(body).error());
  auto leader = core::json::from_string<NodeAddress>(*body);
  if (!leader)
    co_return std::unexpected(Error::Deserialize{core::make_cause(leader.error())});
  // A leader without an API port cannot be targeted, so the request ends instead of retrying.
  if (!leader->api_port) {
    KLOG_ERROR(kTarget, "http 417: new leader is node@{} with ip address {} dont have api port!",
               leader->id, leader->ip);
    co_return std::unexpected(Error::LeaderIsListener{leader->id, leader->ip});
  }
  const NodeId id = leader->id;
  map_.leader = id;
  KLOG_INFO(kTarget, "http 417: new leader is node@{} with address {}", id,
            endpoint_text(to_endpoint(leader->ip, *leader->api_port)));
  // The named leader's entry replaces any older one. Its position is then recomputed, because an
  // insertion can shift map order.
  map_.nodes.insert_or_assign(id, std::move(*leader));
  position_ = position_of(id);
  // Dropped so the next attempt connects to the new leader.
  connection_.reset();
  co_return outcome_cause(fmt::format("http 417: leader is node@{}", id));
}

asio::awaitable<std::expected<base::Response, Error>> ApiClient::execute(base::Request request) {
  const auto start = steady_clock::now();
  const auto deadline = start + policy_.give_up_after;
  auto pause = policy_.first_pause;
  std::size_t attempts = 0;
  for (;;) {
    // Filled only while empty, as when build found no target address.
    if (request.authority.empty()) {
      if (auto address = leader_address())
        request.authority = endpoint_text(*address);
    }
    ++attempts;
    auto attempt = co_await bounded_attempt(request, policy_.attempt_limit);
    // Whatever this attempt leaves here becomes GaveUp's cause if the deadline ends the request.
    core::Cause last;
    if (!attempt) {
      KLOG_ERROR(kTarget, "{}", core::chain_text(attempt.error()));
      last = core::make_cause(attempt.error());
      // A transport failure or a timeout turns to another node.
      change_node();
    } else {
      base::Response& response = *attempt;
      const Outcome answer = classify(response.status());
      if (!answer.record.empty())
        KLOG(answer.level, kTarget, "{}", answer.record);
      if (!answer.cause.empty())
        last = outcome_cause(std::string(answer.cause));
      switch (answer.action) {
        case Action::Done:
          co_return std::move(response);
        case Action::Retry:
          break;
        case Action::ChangeNode:
          // An empty cause marks a status without its own entry, so the body is read for the
          // reason.
          if (answer.cause.empty()) {
            auto reason = co_await read_reason(response);
            const auto status =
                fmt::format("{} {}", response.status(), base::reason_phrase(response.status()));
            KLOG_ERROR(kTarget, "http {}: {}. changing node", status, reason);
            last = outcome_cause(fmt::format("http {}: {}", status, reason));
          }
          // Removal comes first so that change_node's step lands on the entry after the removed
          // node.
          if (answer.remove_target)
            remove_target();
          change_node();
          break;
        case Action::Follow: {
          auto followed = co_await follow(response);
          // A failure to follow ends the request at once, with no further attempt.
          if (!followed)
            co_return std::unexpected(std::move(followed).error());
          last = std::move(*followed);
          break;
        }
        case Action::Stop: {
          auto reason = co_await read_reason(response);
          KLOG_ERROR(kTarget, "http {}: {}. stopping", response.status(), reason);
          co_return std::unexpected(Error::BadRequest{std::move(reason)});
        }
      }
    }
    const auto now = steady_clock::now();
    // With the defaults, if 59,950 ms have passed and the pause is 400 ms, then 60,350 ≥ 60,000,
    // so the request gives up instead of sleeping.
    if (now + pause >= deadline) {
      co_return std::unexpected(Error::GaveUp{
          attempts, std::chrono::duration_cast<std::chrono::milliseconds>(now - start),
          std::move(last)});
    }
    co_await sleep_for(pause);
    // Pauses grow 100, 200, 400, 800, 1600, then stay at 2000 ms.
    pause = std::min(pause * 2, policy_.max_pause);
  }
}

template <class T>
asio::awaitable<std::expected<T, Error>> ApiClient::read_json(base::Response& response) {
  auto body = co_await read_body(response);
  if (!body)
    co_return std::unexpected(std::move(body).error());
  auto value = core::json::from_string<T>(*body);
  if (!value)
    co_return std::unexpected(Error::Deserialize{core::make_cause(std::move(value).error())});
  co_return std::move(*value);
}

asio::awaitable<std::expected<cluster::commands::ClusterInfo, Error>> ApiClient::get_info() {
  auto response = co_await execute(build("GET", "/info"));
  if (!response)
    co_return std::unexpected(std::move(response).error());
  co_return co_await read_json<cluster::commands::ClusterInfo>(*response);
}

asio::awaitable<std::expected<cluster::commands::NewNode, Error>> ApiClient::add_node(
    core::IpAddress ip, NodeRole role) {
  auto response = co_await execute(build("POST", fmt::format("/node?ip={}&role={}", ip, role)));
  if (!response)
    co_return std::unexpected(std::move(response).error());
  auto added = co_await read_json<cluster::commands::NewNode>(*response);
  if (added) {
    // The client adopts the answer's node id and map, which change_node then uses to skip this
    // node.
    node_id_ = added->node_id;
    map_ = added->map;
  }
  co_return added;
}

asio::awaitable<std::expected<std::string, Error>> ApiClient::get_db_config() {
  auto response = co_await execute(build("GET", "/db-config"));
  if (!response)
    co_return std::unexpected(std::move(response).error());
  co_return co_await read_body(*response);
}

asio::awaitable<std::expected<void, Error>> ApiClient::zeb_ready(NodeId id, std::uint16_t db_port,
                                                                 std::uint16_t api_port) {
  auto response = co_await execute(
      build("PATCH", fmt::format("/node/{}?db-port={}&api-port={}", id, db_port, api_port)));
  if (!response)
    co_return std::unexpected(std::move(response).error());
  // The local map changes only after the peer accepted the request. A node missing from the map is
  // a success with no local change.
  auto it = map_.nodes.find(id);
  if (it == map_.nodes.end())
    co_return std::expected<void, Error>{};
  // The peer already agreed, but the local entry can still refuse the change; that refusal is
  // reported as ZebReady.
  auto updated = it->second.zeb_ready(db_port, api_port);
  if (!updated)
    co_return std::unexpected(Error::ZebReady{updated.error()});
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ApiClient::node_down(NodeId id) {
  auto response = co_await execute(build("PATCH", fmt::format("/node-down/{}", id)));
  if (!response)
    co_return std::unexpected(std::move(response).error());
  auto it = map_.nodes.find(id);
  if (it == map_.nodes.end())
    co_return std::expected<void, Error>{};
  // Clears the entry's ports the same way, reporting a refusal with the same ZebReady alternative.
  auto updated = it->second.zeb_down();
  if (!updated)
    co_return std::unexpected(Error::ZebReady{updated.error()});
  co_return std::expected<void, Error>{};
}

}  // namespace tarvo::rest::client
