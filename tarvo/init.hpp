#pragma once
// Joining a running cluster: discovery, the join through the leader's API and the start of this
// node's cluster task as a listener.
//
//   auto joined = co_await tarvo::init::init_listener(rt, std::move(settings), NodeRole::ZEB);
//   if (!joined) ...                       // nothing runs: no socket, no cluster task
//   joined->client.get_db_config() ...     // the peer client follows the leader from here on
//
// Log target "tarvo::init".

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/cluster.hpp"
#include "tarvo/config.hpp"
#include "tarvo/node.hpp"
#include "tarvo/rest/client.hpp"

namespace tarvo::init {

struct ErrorAlternatives {
  // The information or add request found no final answer.
  struct Api {
    rest::client::Error source;
  };
  // No cluster map was found.
  struct Discovery {
    config::DiscoveryError source;
  };

  using Variant = std::variant<Api, Discovery>;
};

class Error final : public core::Error, public core::SumType<Error, ErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  const core::Error* cause() const override;
  std::string description() const override;  // "Error :: Api"
  std::string debug() const override;
};

// A node that has joined: its peer client, its identifier, whether it was already a member
// (and so was not added), and its running cluster task.
struct Listener {
  rest::client::ApiClient client;
  NodeId id;
  bool member;
  cluster::ClusterHandles handles;
};

// Finds the cluster by discovery, joins it through the leader's API (GET /info when the map
// already holds a node with this node's ip, POST /node?ip=&role= otherwise) and starts the
// cluster task as a listener with the leader's answer. Runs on the awaiting coroutine's
// executor (the main thread's); the peer client's connection runs on the runtime's workers.
boost::asio::awaitable<std::expected<Listener, Error>> init_listener(core::Runtime& rt,
                                                                     config::NodeConfig settings,
                                                                     NodeRole role);

}  // namespace tarvo::init
