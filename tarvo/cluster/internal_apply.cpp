// Applying committed entries, the commit answers and the map that the controller hands out.

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "tarvo/cluster/internal.hpp"
#include "core/overloaded.hpp"

namespace tarvo::cluster::internal {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster::internal";

using logs::ClusterLog;

using core::Overloaded;

// Floors toward the earlier second, so a wall time of 12.9 s after the epoch gives 12. Only the
// log line for the change-leader deadline uses it.
std::int64_t whole_seconds(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

// A leader applies up to the commit index it is given. Otherwise the argument is ignored, and the
// target is the smaller of this node's own commit index and the applied index that the node table
// records for the leader, so a follower never applies past its leader. For example, an own commit
// of 10 with the leader at 7 gives 7. With no leader id, or a leader absent from the table, the
// target is 0, which applies nothing.
LogIndex Cluster::apply_target(LogIndex commit_index) const {
  if (state_.leads())
    return commit_index;
  const NodeId leader = state_.leader_id();
  const auto* stat = leader == NodeId{} ? nullptr : state_.cluster().node(leader);
  if (stat == nullptr)
    return LogIndex{0};
  return std::min(state_.commit_index(), stat->node.applied_index);
}

void Cluster::process_applied_index(Now now) {
  const auto [commit_index, replicate_from] = state_.cluster().applied_index();
  LogIndex target = apply_target(commit_index);
  // Log compaction is asked for with the node table's replicate_from index before any entry is
  // read for applying.
  state_.compact_logs(replicate_from);

  // The SetLeader entry waits until its target holds it. A target that has left the node table
  // holds nothing back: the change then runs into its deadline.
  if (change_leader_) {
    const auto* stat = state_.cluster().node(change_leader_->target());
    const LogIndex entry = change_leader_->index();
    // This caps the target just below a pending SetLeader entry until its target reports that
    // entry as committed. For example, with the entry at 20, the target's commit index at 18 and a
    // target of 25, the target drops to 19. Once the target reports 20 or more, the cap lifts.
    if (stat != nullptr && stat->node.commit_index < entry && target > entry - 1)
      target = entry - 1;
  }

  const LogIndex applied = state_.applied_index();
  // Nothing new is applied, and the applied index is left untouched.
  if (target <= applied)
    return;
  std::uint64_t count = 0;
  // Entries apply strictly in index order, and the loop ends early once broken_ is set.
  for (LogIndex i = applied + 1; i <= target && !broken_; ++i) {
    const auto* entry = state_.logs().get(i);
    if (entry == nullptr) {
      fail(fmt::format("log#{} to apply is not in the log buffer", i));
      break;
    }
    const ClusterLog payload = entry->log.payload;
    apply(now, i, payload);
    ++count;
  }
  // The applied index moves once, by the number actually applied, so a stop partway still counts
  // what went before. For example, with applied at 5, a target of 9 and a missing entry at 8, the
  // count is 2 and the applied index becomes 7.
  if (count > 0)
    state_.advance_applied(count);
}

// This dispatches one committed entry by kind. Each branch updates the node table, the address map
// nodes_ and this node's listener flag as needed, then publishes the matching event.
void Cluster::apply(Now now, LogIndex i, const ClusterLog& payload) {
  const NodeId own = state_.id();
  auto& table = state_.cluster();
  payload.visit(Overloaded{
      [&](const ClusterLog::AddNode& add) {
        // A new node enters the table as a listener. Its address has no ports yet, and every index
        // in its status starts at this entry's index.
        table.add_listener(now.time, add.id, i);
        if (add.id == own)
          state_.set_listener(true);
        NodeAddress address{.id = add.id,
                            .ip = add.ip,
                            .role = add.role,
                            .db_port = std::nullopt,
                            .api_port = std::nullopt,
                            .info = Node{.id = add.id,
                                         .commit_index = i,
                                         .applied_index = i,
                                         .minimum_index = i,
                                         .leader = NodeId{0},
                                         .missing = {},
                                         .missing_zeb = {}}};
        nodes_.insert_or_assign(add.id, address);
        KLOG_INFO(kTarget, "log#{} applied: {}@{} added to cluster", i, add.role, add.id);
        publish(Event::NodeAdded{std::move(address)});
      },
      [&](const ClusterLog::ZebReady& ready) {
        auto* stat = table.node(ready.id);
        if (stat == nullptr)
          return fail(
              fmt::format("log#{}: zeb@{} is ready but not in the node table", i, ready.id));
        stat->listener = false;
        if (ready.id == own)
          state_.set_listener(false);
        if (auto it = nodes_.find(ready.id); it != nodes_.end()) {
          if (!it->second.zeb_ready(ready.db_port, ready.api_port))
            return fail(fmt::format("log#{}: {} is ready but not zeb", i, it->second));
          publish(Event::ZebReady{it->second});
        }
        KLOG_INFO(kTarget, "log#{} applied: zeb@{} is ready", i, ready.id);
        if (ready.id == own)
          publish(Event::NodeStarted{});
      },
      [&](const ClusterLog::ZebDown& down) {
        // A downed ZEB node becomes a listener again in the table and has its ports dropped
        // through zeb_down.
        table.add_listener(now.time, down.id, i);
        if (down.id == own)
          state_.set_listener(true);
        if (auto it = nodes_.find(down.id); it != nodes_.end()) {
          if (!it->second.zeb_down())
            return fail(fmt::format("log#{}: {} is down but not zeb", i, it->second));
          publish(Event::ZebDown{it->second});
        }
        KLOG_INFO(kTarget, "log#{} applied: zeb@{} is down", i, down.id);
      },
      [&](const ClusterLog::RemoveNode& remove) {
        // When this node's own removal applies, it only sets stop_ and publishes NodeStopped,
        // leaving the table and the map as they are.
        if (remove.id == own) {
          KLOG_WARN(kTarget, "log#{} applied: our node removed from cluster", i);
          stop_ = true;
          publish(Event::NodeStopped{});
          return;
        }
        table.remove_node(remove.id);
        auto it = nodes_.find(remove.id);
        // The table entry is already removed at this point, so an id missing from the map only
        // produces a warning.
        if (it == nodes_.end()) {
          KLOG_WARN(kTarget, "log#{} applied: removing node@{} is not found", i, remove.id);
          return;
        }
        const NodeAddress removed = std::move(it->second);
        nodes_.erase(it);
        publish(Event::NodeRemoved{remove.id});
        KLOG_INFO(kTarget, "log#{} applied: {} removed from cluster", i, removed);
      },
      [&](const ClusterLog::UpdateConfiguration& update) {
        table.set_config(update.config);
        KLOG_INFO(kTarget, "log#{} applied: cluster configuration updated", i);
      },
      [&](const ClusterLog::SetLeader& set) {
        // On the leader, the entry does not change leadership. It turns a tracked change into a
        // Deadline of set_leader_timeout from now, on both clocks. Without a tracked change, the
        // entry is ignored.
        if (state_.leads()) {
          if (!change_leader_) {
            KLOG_INFO(kTarget, "log#{} applied: change-leader@{}, but do nothing", i, set.id);
            return;
          }
          const std::chrono::milliseconds timeout(state_.config().set_leader_timeout.as_millis());
          change_leader_->state = ChangeLeaderState::Deadline{
              change_leader_->target(), change_leader_->index(), change_leader_->term(),
              now.time + timeout, now.wall + timeout};
          KLOG_INFO(kTarget, "log#{} applied: change-leader@{}, now#{} set deadline#{}", i, set.id,
                    whole_seconds(now.wall), whole_seconds(now.wall + timeout));
          return;
        }
        // A follower ignores a SetLeader whose term is below its current term. An equal or higher
        // term makes set.id the leader and sets the table's term.
        if (state_.term() > set.term) {
          KLOG_INFO(kTarget, "log#{} applied: ignore change-leader@{}, old term#{} in log", i,
                    set.id, set.term);
          return;
        }
        if (auto led = state_.set_leader(now.time, set.id); !led)
          return fail(fmt::format("log#{}: change-leader@{} refused: {}", i, set.id,
                                  core::chain_text(led.error())));
        table.set_term(set.term);
        publish(Event::LeaderElected{set.id, set.term});
        KLOG_INFO(kTarget, "log#{} applied: leader@{} manualy changed", i, set.id);
        if (set.id == own)
          KLOG_INFO(kTarget, "our node is new leader!");
      },
      [&](const ClusterLog::LeaderReady& ready) {
        publish(Event::LeaderReady{ready.id});
        KLOG_INFO(kTarget, "log#{} applied: leader is ready", i);
      },
  });
}

// Pending commits are appended in proposal order, so the front always has the lowest index. Each
// one whose index has been applied is answered with the current term, but only if the buffered
// entry at that index still carries the proposed term. Otherwise, including when the index has
// fallen below the buffer's minimum, it is answered with nullopt.
void Cluster::answer_commits(PendingCommits& pending) {
  const auto& logs = state_.logs();
  while (!pending.empty() && pending.front().first.index <= state_.applied_index()) {
    auto [id, commit] = std::move(pending.front());
    pending.pop_front();
    if (id.index < logs.minimum_index()) {
      KLOG_ERROR("tarvo::state::log_buffer",
                 "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}",
                 id.index, logs.minimum_index(), logs.replicate_index());
      commit.send(std::nullopt);
      continue;
    }
    const auto* entry = logs.get(id.index);
    commit.send(entry != nullptr && entry->log.term == id.term ? std::optional(state_.term())
                                                               : std::nullopt);
  }
}

// This copies the address map and overwrites each info with the node table's status record. A map
// node with no record fails the task and returns nullopt.
std::optional<cluster_map::Nodes> Cluster::nodes_with_status() {
  cluster_map::Nodes nodes = nodes_;
  for (auto& [id, address] : nodes) {
    const auto* stat = state_.cluster().node(id);
    if (stat == nullptr) {
      fail(fmt::format("node@{} of the map has no status record", id));
      return std::nullopt;
    }
    address.info = stat->node;
  }
  return nodes;
}

cluster_map::ClusterMap Cluster::cluster_map() {
  auto nodes = nodes_with_status();
  // If a status record is missing, the map is handed out with its stored info instead of the
  // refreshed status.
  return cluster_map::ClusterMap{state_.leader_id(), nodes ? std::move(*nodes) : nodes_};
}

}  // namespace tarvo::cluster::internal
