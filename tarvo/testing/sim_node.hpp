#pragma once
// One simulated node: the cluster task's core (tarvo/cluster/cluster_core.hpp), driven as the
// cluster task drives it, without the transport and the queues. Each delivery (a received batch,
// or the empty batch of a tick) is one step; what the node sends goes out in one flush with its
// status record as the header. Commands come as the controller sends them, with their answer
// channels, and the node answers the writes waiting for their commit after each delivery, as the
// task does.

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/cluster/cluster_core.hpp"
#include "tarvo/cluster/commands.hpp"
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

// The address a simulated member has: 10.0.<id / 256>.<id % 256>.
core::IpAddress sim_ip(NodeId id);

class SimNode final : private tarvo::cluster::internal::Outbox {
 public:
  // What one delivery produced.
  struct Delivery {
    std::vector<rpc::Rpc> sent;            // in sending order: the resends first
    std::vector<log_buffer::Log> applied;  // the entries applied, in index order
    // The first index the apply target reached that the buffer does not hold; applying stopped
    // before it.
    std::optional<LogIndex> unheld;
    node::Events events;  // the election results, in order
    std::optional<rpc::SystemMessage::Map> map;  // the answer to a hello
  };

  // Node 1, founding the cluster, with every other member in its node table and map as if their
  // AddNode and ZebReady entries had been applied. `announce` takes the line the state machine
  // writes when a leader vote begins.
  static SimNode found(const config::Config& config, Time now, const Membership& members,
                       std::FILE* announce);
  // A member joining from `founder`'s term, applied index and log, starting with the same node
  // table and map and following the founder's leader.
  static SimNode join(const SimNode& founder, NodeId id, Time now, const Membership& members,
                      std::FILE* announce);
  // A new member started with the leader's answer to its AddNode.
  static SimNode joined(tarvo::cluster::commands::NewNode answer, Time now, std::FILE* announce);

  SimNode(SimNode&&) noexcept = default;
  SimNode& operator=(SimNode&&) noexcept = default;

  // One transport delivery, as the cluster task handles it; `hello`: it carried a hello. Valid
  // until the next call.
  const Delivery& deliver(Now reading, std::span<const rpc::Message> batch, bool hello = false);
  const Delivery& last_delivery() const { return delivery_; }

  // A controller command at `reading`; the cluster task sends a write's entry at once, what it
  // sends is in `sent`.
  void command(Now reading, tarvo::cluster::commands::Command command, std::vector<rpc::Rpc>& sent);
  // The health check's report: the members whose database failed.
  void report_failed_databases(Now reading, const NodeSet& failed);

  NodeId id() const { return core_.state().id(); }
  const node::NodeState& state() const { return core_.state(); }
  const tarvo::cluster::internal::ClusterCore& core() const { return core_; }
  // The map as this node hands it out.
  cluster_map::ClusterMap map() { return core_.cluster_map(); }
  // The core stopped: it removed itself, or it failed.
  bool stopped() const { return core_.stopped(); }

 private:
  SimNode(std::unique_ptr<const NodeLogContext> log, tarvo::cluster::internal::ClusterCore core)
      : log_(std::move(log)), core_(std::move(core)) {}
  static SimNode build(std::unique_ptr<const NodeLogContext> log, node::NodeState state, Time now,
                       const Membership& members);

  void push_back(const rpc::Rpc& message) override { sink_->push_back(message); }
  void send(const rpc::Rpc& message, const Node&) override { sink_->push_back(message); }
  std::expected<void, tarvo::cluster::internal::Error> send_map(
      rpc::SystemMessage::Map map) override;
  void received(const rpc::Message&) override {}
  void publish(tarvo::cluster::events::Event) override {}
  void applied(const logs::Log& entry) override { delivery_.applied.push_back(entry); }

  // The state's records name this node; on the heap, so that a move leaves the state's pointer.
  std::unique_ptr<const NodeLogContext> log_;
  tarvo::cluster::internal::ClusterCore core_;
  tarvo::cluster::internal::PendingCommits pending_;
  Delivery delivery_;
  std::vector<rpc::Rpc>* sink_ = &delivery_.sent;
};

}  // namespace tarvo::state::sim
