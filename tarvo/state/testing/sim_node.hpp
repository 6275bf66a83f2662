#pragma once
// One simulated node: the protocol state driven by the same step as the cluster task drives it
// (tarvo/state/node.hpp), without the cluster map, the controller and the transport, so its part
// of a step only records the entries applied. Each delivery (a received batch, or the empty batch
// of a tick) is one step; what the node sends goes out in one flush with its status record as
// the header.
//
// The simulation's workload appends entries whose effect on the protocol state is nil, so that
// the cluster stays as it was built.

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

// The members of a simulated cluster: ready database nodes vote, the others listen.
struct Membership {
  NodeSet voters;
  NodeSet listeners;

  NodeSet all() const { return voters.union_with(listeners); }
};

class SimNode final : private node::Runtime {
 public:
  // What one delivery produced.
  struct Delivery {
    std::vector<rpc::Rpc> sent;            // in sending order: the resends first
    std::vector<log_buffer::Log> applied;  // the entries applied, in index order
    // The first index the apply target reached that the buffer does not hold; applying stopped
    // before it.
    std::optional<LogIndex> unheld;
    node::Events events;  // the election results, in order
  };

  // Node 1, founding the cluster, with every other member in its node table as if their
  // AddNode and ZebReady entries had been applied. `announce` takes the line the state machine
  // writes when a leader vote begins.
  static SimNode found(const config::Config& config, Time now, const Membership& members,
                       std::FILE* announce);
  // A member joining from `founder`'s term, applied index and log, starting with the same node
  // table and following the founder's leader.
  static SimNode join(const SimNode& founder, NodeId id, Time now, const Membership& members,
                      std::FILE* announce);

  // One transport delivery, as the cluster task handles it. Valid until the next call.
  const Delivery& deliver(Now reading, std::span<const rpc::Message> batch);
  const Delivery& last_delivery() const { return delivery_; }

  // A write on this node at `now`, as the controller appends it; the cluster task sends the
  // entry at once, what it sends is in `sent`.
  std::expected<node::PushedLog, node::StateError> push(Time now, logs::ClusterLog payload,
                                                        std::vector<rpc::Rpc>& sent);
  // The health check's report: the members whose database failed.
  void report_failed_databases(const NodeSet& failed) { state_.set_missing_zeb(failed); }

  NodeId id() const { return state_.id(); }
  const node::NodeState& state() const { return state_; }

 private:
  explicit SimNode(node::NodeState state) : state_(std::move(state)) {}

  // Puts every member into the node table; ready database nodes vote.
  void add_members(Time now, const Membership& members);

  bool received(Time) override { return true; }
  void apply(Time now, const log_buffer::Log& entry,
             const std::expected<node::Applied, node::StateError>& applied) override;

  node::NodeState state_;
  node::Ready ready_;
  Delivery delivery_;
};

}  // namespace tarvo::state::sim
