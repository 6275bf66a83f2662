// The cluster core's part of applying committed entries, the commit answers and the map that the
// controller hands out.

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "tarvo/cluster/cluster_core.hpp"

namespace tarvo::cluster::internal {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster::internal";

using logs::ClusterLog;

using core::Overloaded;

// Floors the wall time to whole seconds since the epoch, for log lines.
std::int64_t whole_seconds(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

// A hold-back exists only while a leader change is recorded. It names the target and the index of
// its SetLeader entry.
std::optional<state::node::HoldBack> ClusterCore::hold_back() const {
  if (!change_leader_)
    return std::nullopt;
  return state::node::HoldBack{change_leader_->target(), change_leader_->index()};
}

void ClusterCore::apply(Now now, const logs::Log& entry,
                        const std::expected<state::node::Applied, state::node::StateError>& applied,
                        Outbox& out) {
  const LogIndex i = entry.index;
  const ClusterLog& payload = entry.payload;
  const NodeId own = state_.id();
  // When the protocol state refused the entry, the core fails with a reason chosen by payload
  // kind: SetLeader, ZebReady, or the error text for anything else. The map is not touched.
  if (!applied) {
    if (const auto* set = payload.get_if<ClusterLog::SetLeader>())
      return fail(fmt::format("log#{}: change-leader@{} refused: {}", i, set->id,
                              core::chain_text(applied.error())));
    if (const auto* ready = payload.get_if<ClusterLog::ZebReady>())
      return fail(fmt::format("log#{}: zeb@{} is ready but not in the node table", i, ready->id));
    return fail(fmt::format("log#{}: {}", i, core::chain_text(applied.error())));
  }
  // Only accepted entries are reported to the Outbox, and before the map changes.
  out.applied(entry);
  payload.visit(Overloaded{
      [&](const ClusterLog::AddNode& add) {
        // The new member starts with no ports, which means not ready. Its commit, applied and
        // minimum indices all equal the entry's index, and its leader is 0; for log#9 all three
        // indices are 9. insert_or_assign replaces any member that has the same id.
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
        out.publish(Event::NodeAdded{std::move(address)});
      },
      [&](const ClusterLog::ZebReady& ready) {
        // The map is updated and ZebReady published only for a known id; an unknown id is only
        // logged. NodeStarted follows whenever the id is this node's own, whether or not it is in
        // the map.
        if (auto it = nodes_.find(ready.id); it != nodes_.end()) {
          if (!it->second.zeb_ready(ready.db_port, ready.api_port))
            return fail(fmt::format("log#{}: {} is ready but not zeb", i, it->second));
          out.publish(Event::ZebReady{it->second});
        }
        KLOG_INFO(kTarget, "log#{} applied: zeb@{} is ready", i, ready.id);
        if (ready.id == own)
          out.publish(Event::NodeStarted{});
      },
      [&](const ClusterLog::ZebDown& down) {
        // As with ZebReady, an id that is not in the map is only logged.
        if (auto it = nodes_.find(down.id); it != nodes_.end()) {
          if (!it->second.zeb_down())
            return fail(fmt::format("log#{}: {} is down but not zeb", i, it->second));
          out.publish(Event::ZebDown{it->second});
        }
        KLOG_INFO(kTarget, "log#{} applied: zeb@{} is down", i, down.id);
      },
      [&](const ClusterLog::RemoveNode& remove) {
        // Removing this node stops the task and publishes NodeStopped; the map is left unchanged.
        if (remove.id == own) {
          KLOG_WARN(kTarget, "log#{} applied: our node removed from cluster", i);
          stop_ = true;
          out.publish(Event::NodeStopped{});
          return;
        }
        auto it = nodes_.find(remove.id);
        if (it == nodes_.end()) {
          KLOG_WARN(kTarget, "log#{} applied: removing node@{} is not found", i, remove.id);
          return;
        }
        // The address is moved out before the erase so that the log line can still print it.
        const NodeAddress removed = std::move(it->second);
        nodes_.erase(it);
        out.publish(Event::NodeRemoved{remove.id});
        KLOG_INFO(kTarget, "log#{} applied: {} removed from cluster", i, removed);
      },
      [&](const ClusterLog::UpdateConfiguration&) {
        KLOG_INFO(kTarget, "log#{} applied: cluster configuration updated", i);
      },
      [&](const ClusterLog::SetLeader& set) {
        // On this leader the Pending change turns into a Deadline. If the change is already gone,
        // for example cleared by an elected leader or expired, nothing happens.
        if (*applied == state::node::Applied::LeaderChangeOnLeader) {
          if (!change_leader_) {
            KLOG_INFO(kTarget, "log#{} applied: change-leader@{}, but do nothing", i, set.id);
            return;
          }
          // The timeout is read from the config at apply time. For example, 5000 ms puts the
          // deadline 5 s after `now` on both clocks.
          const std::chrono::milliseconds timeout(state_.config().set_leader_timeout.as_millis());
          change_leader_->state = ChangeLeaderState::Deadline{
              change_leader_->target(), change_leader_->index(), change_leader_->term(),
              now.time + timeout, now.wall + timeout};
          KLOG_INFO(kTarget, "log#{} applied: change-leader@{}, now#{} set deadline#{}", i, set.id,
                    whole_seconds(now.wall), whole_seconds(now.wall + timeout));
          return;
        }
        // The entry's term is older than the node's; the entry is ignored.
        if (*applied == state::node::Applied::OldLeaderChange) {
          KLOG_INFO(kTarget, "log#{} applied: ignore change-leader@{}, old term#{} in log", i,
                    set.id, set.term);
          return;
        }
        // Any other accepted outcome means the leader change takes effect on this node.
        out.publish(Event::LeaderElected{set.id, set.term});
        KLOG_INFO(kTarget, "log#{} applied: leader@{} manualy changed", i, set.id);
        if (set.id == own)
          KLOG_INFO(kTarget, "our node is new leader!");
      },
      [&](const ClusterLog::LeaderReady& ready) {
        out.publish(Event::LeaderReady{ready.id});
        KLOG_INFO(kTarget, "log#{} applied: leader is ready", i);
      },
  });
}

// Pending writes are in log order, so the loop stops at the first write past the applied index. A
// write whose index is below the buffer's minimum is answered with nullopt. Otherwise the answer
// depends on the held entry's term. For example, a write at (12, term 3) where the buffer now
// holds index 12 at term 4 gets nullopt; a matching term gets the node's current term.
void ClusterCore::answer_commits(PendingCommits& pending) const {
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

// Works on a copy of the map, so `nodes_` keeps its stored status. A member that has no record in
// the node table fails the core and yields nullopt.
std::optional<cluster_map::Nodes> ClusterCore::nodes_with_status() {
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

cluster_map::ClusterMap ClusterCore::cluster_map() {
  auto nodes = nodes_with_status();
  // When the status cannot be taken, which has just failed the core, the stored map is handed out
  // as it is.
  return cluster_map::ClusterMap{state_.leader_id(), nodes ? std::move(*nodes) : nodes_};
}

}  // namespace tarvo::cluster::internal
