#pragma once
// The daemon's client of its peers' HTTP API: cleartext HTTP/2 with prior knowledge over one
// connection kept open between requests. Every request goes to the client's target, the leader
// of its own copy of the cluster map; a request is repeated until a peer gives a final answer,
// following the leader a peer names (417) and turning to another database node when a peer
// cannot serve it.
//
//   ApiClient client(rt.workers(), map);
//   auto info = co_await client.get_info();
//
// The client is used by one coroutine at a time, on the main thread's io_context; the
// connection's driver task runs on `workers`. Log target "tarvo::rest::client".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "core/log.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/node.hpp"
#include "tarvo/rest/base.hpp"
#include "tarvo/rest/h2.hpp"

namespace tarvo::rest::client {

struct ErrorAlternatives {
  struct IO {
    core::Cause source;  // the operating system's error
  };
  struct Exchange {
    core::Cause source;  // the HTTP library's error
  };
  struct ReadBody {
    core::Cause source;
  };
  struct BadRequest {
    std::string reason;
  };
  struct Deserialize {
    core::Cause source;  // the JSON reader's error
  };
  struct LeaderIsListener {
    NodeId node;
    core::IpAddress ip;
  };
  struct ZebReady {
    NodeError source;
  };
  // The request found no final answer within the overall bound of its retry policy.
  struct GaveUp {
    std::size_t attempts;
    std::chrono::milliseconds elapsed;
    core::Cause last;  // why the last attempt did not end the request
  };

  using Variant = std::variant<IO, Exchange, ReadBody, BadRequest, Deserialize, LeaderIsListener,
                               ZebReady, GaveUp>;
};

class Error final : public core::Error, public core::SumType<Error, ErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  const core::Error* cause() const override;
  std::string description() const override;  // "Error :: IO"
  std::string debug() const override;
};

// How a request is paced and bounded: the pause after an attempt that did not end the request
// starts at `first_pause` and doubles up to `max_pause`; one attempt (connect, handshake and
// response head) gets `attempt_limit`, reading a body `body_limit`; no new attempt starts once
// `give_up_after` would have passed by the end of the pause before it. A request thus ends
// within about give_up_after + attempt_limit + body_limit.
struct RetryPolicy {
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds max_pause{2000};
  std::chrono::milliseconds attempt_limit{5000};
  std::chrono::milliseconds body_limit{30000};
  std::chrono::milliseconds give_up_after{60000};
};

// What a peer's answer means for the request that got it.
enum class Action {
  Done,        // 200: the answer
  Retry,       // the same node again after the pause
  ChangeNode,  // the next database node after the pause
  Follow,      // the leader that the body names, after the pause
  Stop,        // a final refusal, the reason in the body
};

struct Outcome {
  Action action;
  bool remove_target = false;  // the target left the cluster: out of the map before moving on
  // The log record of the status and what the request's GaveUp names as its last cause; both
  // empty where the body gives the reason.
  core::log::Level level = core::log::Level::Error;
  std::string_view record = {};
  std::string_view cause = {};
};

// The meaning of each status of the peers' API; any status without one of its own is a peer
// that cannot serve the request, whose body says why.
Outcome classify(unsigned status);

class ApiClient {
 public:
  // `workers`: where the connection's driver task runs (the runtime's worker threads). The
  // target starts as the map's leader.
  ApiClient(boost::asio::any_io_executor workers, cluster_map::ClusterMap map,
            RetryPolicy policy = {});

  // The owner applies cluster events to it; its leader is the target of every request.
  cluster_map::ClusterMap& map() { return map_; }
  const cluster_map::ClusterMap& map() const { return map_; }
  // This node's identifier: 0 until add_node returned a new node.
  NodeId node_id() const { return node_id_; }

  // GET /info.
  boost::asio::awaitable<std::expected<cluster::commands::ClusterInfo, Error>> get_info();
  // POST /node?ip=&role=; on success node_id() is the new node's and map() the answer's map.
  boost::asio::awaitable<std::expected<cluster::commands::NewNode, Error>> add_node(
      core::IpAddress ip, NodeRole role);
  // GET /db-config: the database configuration template.
  boost::asio::awaitable<std::expected<std::string, Error>> get_db_config();
  // PATCH /node/{id}?db-port=&api-port=; then sets both ports of the node's map entry.
  boost::asio::awaitable<std::expected<void, Error>> zeb_ready(NodeId id, std::uint16_t db_port,
                                                               std::uint16_t api_port);
  // PATCH /node-down/{id}; then clears both ports of the node's map entry.
  boost::asio::awaitable<std::expected<void, Error>> node_down(NodeId id);

  // The target's API address; nothing when the target is not in the map or has no API port.
  std::optional<boost::asio::ip::tcp::endpoint> leader_address() const;

  // Drops the connection and moves the target to the next database node in map order that has
  // a database port and is not this node. Without such a node the target stays.
  void change_node();

  // Sends `request` until a final answer: the 200 response, or an error.
  boost::asio::awaitable<std::expected<base::Response, Error>> execute(base::Request request);
  // One attempt on the connection to the current target, opened first when there is none or
  // when it goes to another address than the target's: the response head of any status, or IO or
  // Exchange. Not bounded in time.
  boost::asio::awaitable<std::expected<base::Response, Error>> execute_internal(
      const base::Request& request);
  // The response body as text, or a text saying why it could not be read. Never fails.
  boost::asio::awaitable<std::string> read_reason(base::Response& response);

 private:
  base::Request build(std::string method, std::string path) const;
  boost::asio::awaitable<std::expected<base::Response, Error>> bounded_attempt(
      const base::Request& request, std::chrono::milliseconds limit);
  boost::asio::awaitable<std::expected<std::string, Error>> read_body(base::Response& response);
  template <class T>
  boost::asio::awaitable<std::expected<T, Error>> read_json(base::Response& response);
  // A 417's body: the leader it names becomes the target, added to the map; the cause for
  // GaveUp, or the error that ends the request.
  boost::asio::awaitable<std::expected<core::Cause, Error>> follow(base::Response& response);
  std::size_t position_of(NodeId id) const;
  void remove_target();

  boost::asio::any_io_executor workers_;
  RetryPolicy policy_;
  cluster_map::ClusterMap map_;
  NodeId node_id_{};
  std::optional<h2::SendRequest> connection_;  // to the target; dropped by every rotation
  std::optional<boost::asio::ip::tcp::endpoint> connection_peer_;  // where connection_ goes
  std::size_t position_ = 0;                                       // of the target in map order
};

}  // namespace tarvo::rest::client
