/*
 * Runs one transport delivery through the cluster core. First a leader change that has run out of
 * time is ended. Then each received message is mirrored to the Outbox, and the protocol state's
 * step runs with a StepRuntime that brings in the core's part. That part publishes changes to the
 * missing set; on the leader it also does automatic removal and the hello answer, and it applies
 * committed entries. After the step, election events are published and the answers are sent, each
 * headed by this node's status. `joining` builds the starting protocol state of a node from a
 * leader's join answer.
 */
#include "tarvo/cluster/cluster_core.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"

namespace tarvo::cluster::internal {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster::internal";

}  // namespace

// All three accessors visit either alternative, because Pending and Deadline share target, index
// and term.
NodeId ChangeLeaderState::target() const {
  return std::visit([](const auto& s) { return s.target; }, state);
}
LogIndex ChangeLeaderState::index() const {
  return std::visit([](const auto& s) { return s.index; }, state);
}
Term ChangeLeaderState::term() const {
  return std::visit([](const auto& s) { return s.term; }, state);
}
// A Pending change ends at its expiry and a Deadline change at its deadline. Each comes with its
// wall-clock copy for the log lines.
std::pair<Time, WallTime> ChangeLeaderState::ends() const {
  if (const auto* pending = std::get_if<Pending>(&state))
    return {pending->expiry, pending->wall_expiry};
  const auto& deadline = std::get<Deadline>(state);
  return {deadline.deadline, deadline.wall_deadline};
}

// The state starts at the answer's term and applied index, with the answer's logs in the buffer. A
// member is added as a voter only when it is a ZEB with a db_port.
Joining joining(commands::NewNode answer, Time built, const state::LogContext& log) {
  auto state = state::node::NodeState::create(
      answer.config, answer.node_id, built, answer.term, answer.applied_index,
      state::log_buffer::LogBuffer::init(std::move(answer.logs)), log);
  // This node's own entry too: a member that comes back is a ready voter in every other node's
  // table, and must vote as one before its new ready report is applied, or a leader lost
  // meanwhile could leave too few voters to elect another.
  for (const auto& [id, address] : answer.map.nodes)
    state.add_member(built, id, address.role == NodeRole::ZEB && address.db_port.has_value());
  // The result of set_leader is kept in `led`, not checked here; the core built from it acts on
  // it.
  auto led = state.set_leader(built, answer.map.leader);
  return Joining{.startup = answer.config,
                 .state = std::move(state),
                 .nodes = std::move(answer.map.nodes),
                 .led = std::move(led)};
}

// The removal timer starts counting from `built`.
ClusterCore::ClusterCore(Parts parts)
    : startup_(parts.startup),
      state_(std::move(parts.state)),
      nodes_(std::move(parts.nodes)),
      last_remove_check_(parts.built) {}

// Both flags are set: `broken_` makes applying() report false, and `stop_` ends the task after the
// current delivery.
void ClusterCore::fail(std::string why) {
  KLOG_ERROR(kTarget, "cluster task ends: {}", why);
  broken_ = true;
  stop_ = true;
}

// Lives for one step. `missing_before_` copies the missing set at construction, so received()
// compares against the set as it was before the batch.
class ClusterCore::StepRuntime final : public state::node::Runtime {
 public:
  StepRuntime(ClusterCore& core, Now now, bool hello, Outbox& out)
      : core_(core), now_(now), hello_(hello), out_(out), missing_before_(core.state_.missing()) {}

  // For a follower this always returns true. On the leader it runs the removal check and, when
  // `hello` is set, the map answer. A default `answered` holds a value, so the result is false
  // only when a hello answer was refused.
  bool received(Time time) override {
    core_.publish_missing_changes(missing_before_, out_);
    if (!core_.state_.leads())
      return true;
    core_.remove_missing_node(time);
    if (hello_)
      answered = core_.answer_hello(out_);
    return answered.has_value();
  }
  // Once fail() has run, this reports false to the protocol state's step.
  bool applying() const override { return !core_.broken_; }
  // The entry's own time is not used; the core applies with the step's `now`.
  void apply(Time, const logs::Log& entry,
             const std::expected<state::node::Applied, state::node::StateError>& applied) override {
    core_.apply(now_, entry, applied, out_);
  }

  // The hello answer's result.
  std::expected<void, Error> answered;

 private:
  ClusterCore& core_;
  Now now_;
  bool hello_;
  Outbox& out_;
  const NodeSet missing_before_;
};

std::expected<void, Error> ClusterCore::step(Now now, std::span<const rpc::Message> batch,
                                             bool hello, Outbox& out) {
  // An expired leader change is ended first, so its raised term is in force before the batch is
  // stepped.
  check_leader_change_deadline(now);
  for (const rpc::Message& message : batch)
    out.received(message);

  StepRuntime runtime(*this, now, hello, out);
  state_.step(now.time, {.batch = batch, .hold = hold_back()}, runtime, ready_);
  if (!runtime.answered) {
    // The batch was handled: its election results and answers are not lost with the hello's.
    publish_state_events(out);
    send_outgoing(out);
    return std::move(runtime.answered);
  }
  // `unheld` names an index that the step was to apply but the buffer does not hold. That breaks
  // the log's rules, so the core fails.
  if (ready_.unheld)
    fail(fmt::format("log#{} to apply is not in the log buffer", *ready_.unheld));
  // Resends are queued before this step's answers.
  for (const rpc::Rpc& message : ready_.resends())
    out.push_back(message);
  publish_state_events(out);
  send_outgoing(out);
  return {};
}

// Reaching the end time exactly still counts as in time; only a strictly later `now` ends the
// change.
void ClusterCore::check_leader_change_deadline(Now now) {
  if (!change_leader_)
    return;
  const auto [ends, wall_ends] = change_leader_->ends();
  if (now.time <= ends)
    return;
  const ChangeLeaderState change = *change_leader_;
  // The new term passes both the node's term and the change's. For example, a current term of 4
  // and a change term of 5 give term 6.
  const Term term = std::max(state_.term(), change.term()) + 1;
  state_.raise_term(term);
  change_leader_.reset();
  // Floors the wall time to whole seconds since the epoch, for the log lines only.
  const auto seconds = [](WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  };
  // Deadline means the entry was applied here but the target did not take over. Pending means the
  // target never held the entry, which is logged as a warning.
  if (std::holds_alternative<ChangeLeaderState::Deadline>(change.state)) {
    KLOG_INFO(kTarget, "change-leader timeout (now#{} > deadline#{}). increace term#{}",
              seconds(now.wall), seconds(wall_ends), term);
  } else {
    KLOG_WARN(kTarget,
              "change-leader@{} expired before its target held log#{} (now#{} > expiry#{}). "
              "increace term#{}",
              change.target(), change.index(), seconds(now.wall), seconds(wall_ends), term);
  }
}

// Compares the sets both ways. For example, before {2,3} and after {3,4} publish NodesMissed {4}
// and NodesFound {2}. An empty difference publishes nothing.
void ClusterCore::publish_missing_changes(const NodeSet& before, Outbox& out) {
  const NodeSet& after = state_.missing();
  if (NodeSet missed = after.difference(before); !missed.empty())
    out.publish(Event::NodesMissed{std::move(missed)});
  if (NodeSet found = before.difference(after); !found.empty())
    out.publish(Event::NodesFound{std::move(found)});
}

// Runs at most once per remove_interval. The timer is reset even when there is no candidate, and a
// failed push is only logged.
void ClusterCore::remove_missing_node(Time now) {
  if (!state::has_passed(last_remove_check_, startup_.remove_interval, now))
    return;
  last_remove_check_ = now;
  const auto candidate = state_.cluster().remove_candidate();
  if (!candidate)
    return;
  KLOG_INFO(kTarget, "auto remove node@{}", *candidate);
  if (auto pushed = state_.push_log(logs::ClusterLog::RemoveNode{*candidate}); !pushed)
    KLOG_ERROR(kTarget, "auto remove node@{}: {}", *candidate, core::chain_text(pushed.error()));
}

// When the status map cannot be built, nodes_with_status has already failed the core. The hello
// then counts as answered, although no map is sent.
std::expected<void, Error> ClusterCore::answer_hello(Outbox& out) {
  KLOG_INFO(kTarget, "hello received, sending cluster map");
  auto nodes = nodes_with_status();
  if (!nodes)
    return {};
  return out.send_map(rpc::SystemMessage::Map{state_.leader_id(), std::move(*nodes)});
}

// A NewLeader event also clears any pending leader change. All other state events are ignored
// here.
void ClusterCore::publish_state_events(Outbox& out) {
  for (const auto& event : ready_.events) {
    if (const auto* start = event.get_if<state::node::StateEvent::StartElection>()) {
      out.publish(Event::ElectionStarted{start->term});
    } else if (const auto* elected = event.get_if<state::node::StateEvent::NewLeader>()) {
      change_leader_.reset();
      out.publish(Event::LeaderElected{elected->leader, elected->term});
    }
  }
}

void ClusterCore::send_outgoing(Outbox& out) {
  // The status is read once and reused for every answer of this step.
  const Node status = state_.status();
  for (const rpc::Rpc& message : ready_.answers())
    out.send(message, status);
}

}  // namespace tarvo::cluster::internal
