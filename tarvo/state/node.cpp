#include "tarvo/state/node.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "tarvo/state/node_check.hpp"
#include "tarvo/state/quorum.hpp"

namespace tarvo::state::node {

namespace {

constexpr std::string_view kTarget = "tarvo::state::node";
constexpr std::string_view kClusterTarget = "tarvo::state::cluster";
constexpr std::string_view kLogBufferTarget = "tarvo::state::log_buffer";

using core::log::Level;
using log_buffer::Log;
using log_buffer::LogBuffer;
using log_buffer::LogError;
using rpc::Rpc;

using core::Overloaded;

// Queues a message to send, with its "sending rpc" record.
void send(const LogContext& log, Queue& queue, Rpc message, Level level) {
  KLOG_TO(log, level, kTarget, "sending rpc {}", message);
  queue.push_back(std::move(message));
}

void append_to(std::vector<Rpc>& outgoing, Queue& queue) {
  for (Rpc& message : queue)
    outgoing.push_back(std::move(message));
}

}  // namespace

std::string StateError::text() const {
  return std::visit(
      Overloaded{
          [](const NodeNotInCluster& e) { return fmt::format("node #{} not in cluster", e.id); },
          [](const ListenerNode& e) { return fmt::format("node #{} is listener", e.id); },
          [](const NotLeader&) { return std::string("current node is not leader node"); },
          [](const LogBufferError&) { return std::string("log buffer error"); },
      },
      variant_);
}

const core::Error* StateError::cause() const {
  const auto* e = get_if<LogBufferError>();
  return e == nullptr ? nullptr : &e->source;
}

std::string StateError::description() const {
  return qualified_name();
}

std::string StateError::debug() const {
  const std::string_view name = alternative_name();
  return std::visit(
      Overloaded{
          [&](const NotLeader&) { return std::string(name); },
          [&](const LogBufferError& e) {
            return fmt::format("{} {{ source: {} }}", name, e.source.debug());
          },
          [&](const auto& e) { return fmt::format("{} {{ id: {:?} }}", name, e.id); },
      },
      variant_);
}

NodeState::NodeState(config::Config config, NodeId id, Time now, Term term, LogIndex index,
                     LogBuffer logs, const LogContext& log)
    : cluster_(std::move(config), term, log),
      logs_(std::move(logs)),
      id_(id),
      commit_index_(index),
      applied_index_(index),
      last_broadcast_(now),
      log_(&log) {
  cluster_.add_listener(now, id, index).node.minimum_index = logs_.minimum_index();
  for (const auto& held : logs_)
    hold_leader_change(held.log.payload);
#ifndef NDEBUG
  invariants_.start(facts());
#endif
}

#ifndef NDEBUG
NodeFacts NodeState::facts() const {
  return {.id = id_,
          .term = term(),
          .applied = applied_index_,
          .held = commit_index_,
          .reapplying = reapply_from_.has_value(),
          .leader = leader_id(),
          .logs = &logs_};
}
#endif

NodeState NodeState::create(config::Config config, NodeId id, Time now, Term term, LogIndex index,
                            LogBuffer logs, const LogContext& log) {
  return NodeState(std::move(config), id, now, term, index, std::move(logs), log);
}

NodeState NodeState::new_cluster(config::Config config, Time now, const LogContext& log) {
  NodeState state(std::move(config), NodeId{1}, now, Term{}, LogIndex{}, LogBuffer{}, log);
  state.is_listener_ = false;
  state.own().listener = false;
  state.cluster_.leader().elect(now, state.id_);
  state.own().node.leader = state.id_;
  return state;
}

std::expected<PushedLog, StateError> NodeState::push_log(logs::ClusterLog payload) {
  const InvariantCheck check(*this);
  if (!leads())
    return std::unexpected(StateError::NotLeader{});
  const LogIndex index = commit_index_ + 1;
  if (index != logs_.next_index()) {
    return std::unexpected(StateError::LogBufferError{LogError::WrongCommitCount{
        .count = logs_.last_index().value, .max_apply_count = commit_index_.value}});
  }
  KLOG_TO(*log_, Level::Info, kTarget, "new log#{} added: {}", index, payload);
  hold_leader_change(payload);
  const Term term = cluster_.term();
  logs_.append(Log{.index = index,
                   .term = term,
                   .prev_log_term = logs_.last_term(),
                   .payload = std::move(payload)});
  commit_index_ = index;
  own().node.commit_index = index;
  return PushedLog{.index = index, .term = term};
}

std::expected<void, StateError> NodeState::set_leader(Time now, NodeId id) {
  const cluster::NodeStat* stat = cluster_.node(id);
  if (stat == nullptr)
    return std::unexpected(StateError::NodeNotInCluster{id});
  if (stat->listener)
    return std::unexpected(StateError::ListenerNode{id});
  cluster_.leader().elect(now, id);
  own().node.leader = id;
  return {};
}

void NodeState::handle_rpc(Time now, std::span<const rpc::Message> batch,
                           std::vector<Rpc>& outgoing, Events& events) {
  const InvariantCheck check(*this);
  Queue queue;
  receive(now, batch, queue, events);
  append_to(outgoing, queue);
}

void NodeState::receive(Time now, std::span<const rpc::Message> batch, Queue& queue,
                        Events& events) {
  cluster_.update_missing(id_, now, batch);
  while (!batch.empty()) {
    const auto group = cluster::take_sender_group(batch);
    const NodeId sender = group.front().node.id;
    if (sender == id_)
      continue;  // counted by process_rpc when it was queued
    if (cluster_.node(sender) == nullptr) {
      KLOG_TO(*log_, Level::Warn, kTarget, "node@{} not in cluster: ignore message", sender);
      continue;
    }
    for (const rpc::Message& message : group)
      handle_message(now, message, queue, events);
  }
  process_rpc(now, queue, events);
  if (!queue.empty())
    last_broadcast_ = now;
}

void NodeState::handle_message(Time now, const rpc::Message& message, Queue& queue,
                               Events& events) {
  const NodeId sender = message.node.id;
  const Rpc& received = message.rpc;
  const bool heartbeat = received.get_if<Rpc::Heartbeat>() != nullptr;
  KLOG_TO(*log_, heartbeat ? Level::Debug : Level::Info, kTarget, "{}", message);

  if (received.get_if<Rpc::PreVote>() != nullptr || received.get_if<Rpc::LeaderVote>() != nullptr) {
    const cluster::NodeStat* stat = cluster_.node(sender);
    if (stat == nullptr || stat->listener) {
      KLOG_TO(*log_, Level::Warn, kTarget, "node@{} is listener: ignore message {}", sender,
              received);
      return;
    }
  }
  if (auto reply = rpc(now, sender, message.node.leader, received, events))
    send(*log_, queue, std::move(*reply), Level::Info);

  const Term term = cluster_.term();
  if (received.term() < term) {
    KLOG_TO(*log_, Level::Info, kTarget, "ignoring old term#{} msg: {}", received.term(), message);
    return;
  }
  const NodeId leader = leader_id();
  if (received.get_if<Rpc::PreVote>() != nullptr) {
    if (!is_listener_) {
      send(*log_, queue, Rpc::PreVoteReply{.term = term, .yes = pre_vote_answer(now, sender)},
           Level::Info);
    }
  } else if (heartbeat) {
    if (sender == leader)
      send(*log_, queue, Rpc::Heartbeat{.term = term}, Level::Debug);
  } else if (const auto* append = received.get_if<Rpc::AppendEntry>()) {
    if (sender == leader)
      send(*log_, queue, store(*append), Level::Info);
  } else if (const auto* reply = received.get_if<Rpc::AppendEntryReply>()) {
    // Only an answer of this term is an answer to this leader's entries.
    if (leads() && reply->term == term)
      cluster_.answered(sender, reply->success, reply->index);
  }
}

bool NodeState::should_resign() const {
  const std::size_t voters = cluster_.voters();
  return quorum::leader_lost_voters(cluster_.missing_voters().size(), voters) ||
         cluster_.missing_zeb().contains(id_);
}

bool NodeState::pre_vote_answer(Time now, NodeId sender) const {
  const NodeId leader = leader_id();
  if (leader == id_)
    return should_resign();
  if (sender == leader)
    return true;
  const std::optional<Time> contact = cluster_.leader().last_contact();
  if (leader == NodeId{} || !contact || has_passed(*contact, config().node_timeout, now))
    return true;
  return cluster_.missing_zeb().contains(leader);
}

Rpc::AppendEntryReply NodeState::store(const Rpc::AppendEntry& message) {
  const rpc::AppendEntry& entry = message.entry;
  const LogIndex index = entry.pli + 1;
  const LogIndex minimum = logs_.minimum_index();
  const Term term = cluster_.term();

  // The entry fits after what this node holds, or lies before everything it holds.
  const bool fits = entry.pli == LogIndex{} || entry.pli < minimum || [&] {
    const auto* previous = logs_.get(entry.pli);
    return previous != nullptr && previous->log.term == entry.plt;
  }();
  if (!fits)
    return {.term = term, .success = false, .index = index};

  if (index < minimum) {
    KLOG_TO(*log_, Level::Info, kLogBufferTarget, "received log#{}, less than min log index#{}",
            index, minimum);
  } else if (const auto* held = logs_.get(index)) {
    if (held->log.term != entry.lt) {
      if (index <= applied_index_) {
        // Only a leader that committed on its own while cut off from the others gets here. The
        // change it applied stays (a member it added stays in the map, settings it set stay
        // until the next change). The leader's entry is applied as well, and every one after it
        // again, so that their changes and events go out: a LeaderReady among them points the
        // database server at the new leader.
        reapply_from_ = std::min(reapply_from_.value_or(index), index);
        KLOG_TO(*log_, Level::Error, kTarget,
                "applied log#{} differs from the leader's: applied term#{} {}, leader's "
                "term#{} {}; the leader's entry replaces it, the applied change stays",
                index, held->log.term, held->log.payload, entry.lt, entry.l);
      }
      logs_.overwrite(entry.to_log());
      hold_leader_change(entry.l);
      commit_index_ = std::min(commit_index_, index);
    }
  } else {
    // Fitting and not held, the entry is the one after the last held entry.
    logs_.append(Log{
        .index = index, .term = entry.lt, .prev_log_term = logs_.last_term(), .payload = entry.l});
    hold_leader_change(entry.l);
  }
  if (commit_index_ < index) {
    commit_index_ = index;
    KLOG_TO(*log_, Level::Info, kTarget, "update commit index = {}", index);
  }
  const NodeId leader = leader_id();
  if (!accepted_ || accepted_->term != term || accepted_->leader != leader)
    accepted_ = Accepted{.term = term, .leader = leader, .index = index};
  else
    accepted_->index = std::max(accepted_->index, index);
  return {.term = term, .success = true, .index = index};
}

std::optional<Rpc> NodeState::rpc(Time now, NodeId sender, NodeId sender_leader, const Rpc& message,
                                  Events& events) {
  const std::optional<StateEvent> event =
      cluster_.handle_rpc(now, sender, sender_leader, message, sender == id_);
  if (!event)
    return std::nullopt;
  events.push_back(*event);
  if (is_listener_)
    return std::nullopt;
  if (const auto* start = event->get_if<StateEvent::StartElection>()) {
    KLOG_TO(*log_, Level::Info, kTarget, "start leader election for term#{}", start->term);
    return ballot(start->term);
  }
  const auto& elected = std::get<StateEvent::NewLeader>(event->variant());
  if (elected.leader == id_) {
    KLOG_TO(*log_, Level::Info, kTarget, "new leader@{} elected on term#{}, we are leader now!",
            elected.leader, elected.term);
    return Rpc::Heartbeat{.term = cluster_.term()};
  }
  KLOG_TO(*log_, Level::Info, kTarget, "new leader@{} elected on term#{}.", elected.leader,
          elected.term);
  return std::nullopt;
}

void NodeState::process_rpc(Time now, Queue& queue, Events& events) {
  // By index: answers are appended while the loop runs, and each is passed in turn.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (auto reply = rpc(now, id_, leader_id(), queue[i], events))
      send(*log_, queue, std::move(*reply), Level::Info);
  }
}

void NodeState::handle_timer(Time now, std::vector<Rpc>& outgoing, Events& events) {
  const InvariantCheck check(*this);
  Queue queue;
  if (!is_listener_ && !leads())
    start_election_if_due(now, queue, events);

  if (leads()) {
    const Term term = cluster_.term();
    const std::size_t voters = cluster_.voters();
    const std::size_t missing = cluster_.missing_voters().size();
    if (quorum::leader_lost_voters(missing, voters)) {
      KLOG_TO(*log_, Level::Warn, kTarget, "leader resigns: missing {} voting nodes of {}", missing,
              voters);
      send(*log_, queue, Rpc::PreVote{.term = term}, Level::Info);
    }
    if (cluster_.missing_zeb().contains(id_)) {
      KLOG_TO(*log_, Level::Warn, kTarget, "leader resigns: missing zeb");
      send(*log_, queue, Rpc::PreVote{.term = term}, Level::Info);
    }
  }
  // Every node, not only the leader. Members count each other missing after node-timeout of
  // silence, and during a leader vote nobody answers anything: without heartbeats of their own,
  // the voters of a vote that fails all miss each other by the next one, and every one of them
  // then votes for itself. A follower that answers its leader's heartbeats never gets here.
  // During an election the heartbeat's place goes to this node's own pre-vote or ballot, again:
  // each was sent once, and one lost datagram would otherwise cost the whole round.
  // A voter drawn into a leader vote casts its first ballot at once: the answers it sends
  // meanwhile (to a pre-vote that a node which hears nobody repeats every second) would otherwise
  // keep its heartbeat's place taken, and the vote would wait for its ballot until it timed out.
  if (has_passed(last_broadcast_, config().heartbeat_interval, now) || owes_ballot()) {
    last_broadcast_ = now;
    if (auto vote = repeated_vote())
      send(*log_, queue, std::move(*vote), Level::Info);
    else
      send(*log_, queue, Rpc::Heartbeat{.term = cluster_.term()}, Level::Debug);
  }

  const auto* round = cluster_.leader().get_if<leader::PreVoting>();
  if (round != nullptr && has_passed(round->started, config().pre_voting_timeout, now)) {
    cluster_.leader().abandon_pre_voting();
    KLOG_TO(*log_, Level::Info, kTarget, "pre voting timeout");
  }

  refresh_own_status(now);
  process_rpc(now, queue, events);
  if (!queue.empty())
    last_broadcast_ = now;
  append_to(outgoing, queue);
}

void NodeState::start_election_if_due(Time now, Queue& queue, Events& events) {
  leader::LeaderStatus& status = cluster_.leader();
  bool majority = false;
  if (const auto* vote = status.get_if<leader::LeaderVoting>()) {
    // A split vote is given up as soon as it cannot be won, not after the whole timeout, but
    // only once it has run a heartbeat interval: each node's next round would otherwise follow
    // at once, with the same views of the candidates, and split again, term after term.
    const bool split = vote->undecidable(cluster_.voters(), cluster_.missing_voters()) &&
                       has_passed(vote->started, config().heartbeat_interval, now);
    if (!split && !has_passed(vote->started, config().leader_voting_timeout, now))
      return;
    KLOG_TO(
        *log_, Level::Info, kClusterTarget, "{}",
        split ? "leader vote split! start pre voting" : "leader voting timeout! start pre voting");
    majority = status.pre_vote(now, cluster_.voters(), id_, /*yes=*/true, /*newer=*/true);
  } else {
    if (!leader_gone(now))
      return;
    const auto start = status.ensure_pre_voted(now, cluster_.voters(), id_);
    if (!start.started)
      return;
    KLOG_TO(*log_, Level::Info, kClusterTarget, "leader is silent! start pre voting");
    majority = start.majority;
  }

  last_broadcast_ = now;
  const Term term = cluster_.term();
  send(*log_, queue, Rpc::PreVote{.term = term}, Level::Info);
  if (majority) {
    // Its own agreement was enough: it votes at once. The term rises when process_rpc counts
    // this vote, and counting its PreVote there casts a second one. Both must name the same
    // candidate, for the receivers sort one sender's messages and may count them in another
    // order than this node does. The candidate is read from this node's own record, so that
    // record is brought up to date first, as it is before process_rpc runs.
    refresh_own_status(now);
    send(*log_, queue, ballot(term + 1), Level::Info);
    events.push_back(StateEvent::StartElection{.term = term + 1});
  }
}

std::optional<Rpc> NodeState::repeated_vote() const {
  const Term term = cluster_.term();
  const leader::LeaderStatus& status = cluster_.leader();
  if (const auto* vote = status.get_if<leader::LeaderVoting>()) {
    if (auto ballot = vote->ballots.find(id_); ballot != vote->ballots.end())
      return Rpc::LeaderVote{.term = term, .candidate = ballot->second};
    // Drawn into the vote by another node's ballot while it still followed its leader: it
    // votes now, or the others may lack its ballot for a majority until the vote times out.
    if (!is_listener_)
      return ballot(term);
  } else if (const auto* round = status.get_if<leader::PreVoting>()) {
    if (round->votes.contains(id_) && !leads())
      return Rpc::PreVote{.term = term};
  }
  return std::nullopt;
}

bool NodeState::owes_ballot() const {
  const auto* vote = cluster_.leader().get_if<leader::LeaderVoting>();
  return vote != nullptr && !is_listener_ && !vote->ballots.contains(id_);
}

Rpc NodeState::ballot(Term term) const {
  // The old leader applies a SetLeader entry only once enough voters hold it to commit it, and
  // its target then leads the entry's term without a vote. A voter that holds the entry votes in
  // the term after it instead, so that no majority of ballots makes another leader of that term.
  if (held_change_ == term)
    term = term + 1;
  return Rpc::LeaderVote{.term = term,
                         .candidate = cluster_.leader_candidate(id_, last_term(), commit_index_)};
}

void NodeState::hold_leader_change(const logs::ClusterLog& payload) {
  const auto* change = payload.get_if<logs::ClusterLog::SetLeader>();
  if (change != nullptr && (!held_change_ || *held_change_ < change->term))
    held_change_ = change->term;
}

bool NodeState::leader_gone(Time now) const {
  const leader::LeaderStatus& status = cluster_.leader();
  const auto gone = [&](Time last_heard, NodeId id) {
    return has_passed(last_heard, config().node_timeout, now) ||
           cluster_.missing_zeb().contains(id);
  };
  if (const auto* leader = status.get_if<leader::Leader>())
    return gone(leader->since, leader->id);
  if (const auto* round = status.get_if<leader::PreVoting>())
    return round->previous && gone(round->previous->last_heard, round->previous->id);
  return status.get_if<leader::NoLeader>() != nullptr;
}

void NodeState::refresh_own_status(Time now) {
  cluster::NodeStat& stat = own();
  // Field by field, so that the sets reuse their storage.
  stat.node.id = id_;
  stat.node.commit_index = commit_index_;
  stat.node.applied_index = applied_index_;
  stat.node.minimum_index = logs_.minimum_index();
  stat.node.leader = leader_id();
  stat.node.missing = cluster_.missing();
  stat.node.missing_zeb = cluster_.missing_zeb();
  stat.last_seen = now;
}

void NodeState::advance_applied(std::uint64_t count) {
  const InvariantCheck check(*this);
  if (reapply_from_) {
    const LogIndex last = *reapply_from_ + (count - 1);
    if (last < applied_index_)
      reapply_from_ = last + 1;
    else
      reapply_from_.reset();
    applied_index_ = std::max(applied_index_, last);
  } else {
    applied_index_ = applied_index_ + count;
  }
  own().node.applied_index = applied_index_;
  KLOG_TO(*log_, Level::Info, kTarget, "applied {} logs. applied index = {}", count,
          applied_index_);
}

void NodeState::compact_logs(LogIndex replicate_from) {
  const InvariantCheck check(*this);
  const cluster::NodeTable& table = cluster_.nodes();
  if (!table.empty()) {
    // What each member has applied; on the leader only as far as the member stored this leader's
    // entries in this term: before that it may have applied another leader's, which the
    // leader's own must still replace.
    const bool leading = leads();
    LogIndex oldest{~std::uint64_t{0}};
    for (const auto& [id, stat] : table) {
      LogIndex applied = stat.node.applied_index;
      if (leading && id != id_) {
        const cluster::Replication& answers = stat.replication;
        const bool current = answers.term == cluster_.term();
        applied =
            std::min(applied, current ? answers.acknowledged.value_or(LogIndex{}) : LogIndex{});
      }
      oldest = std::min(oldest, applied);
    }
    if (reapply_from_)
      oldest = std::min(oldest, *reapply_from_);  // to be applied again
    // Past what the current leader confirmed, a follower's entries may be another leader's: kept,
    // so that the leader's entries find them and replace them (applied in their place), rather
    // than arriving after a gap that lets them follow whatever this node held before.
    if (!leading)
      oldest = std::min(oldest, confirmed() + 1);
    if (oldest > logs_.minimum_index() + 1)
      logs_.discard_before(oldest - 1);
  }
  logs_.set_replicate_from(replicate_from);
  own().node.minimum_index = logs_.minimum_index();
  KLOG_TO(*log_, Level::Debug, kTarget, "compact logs. replicate index: {}, minimum log index: {}",
          replicate_from, logs_.minimum_index());
}

LogIndex NodeState::confirmed() const {
  if (!accepted_ || accepted_->term != term() || accepted_->leader != leader_id())
    return LogIndex{};
  return accepted_->index;
}

Term NodeState::last_term() const {
  if (commit_index_ == LogIndex{} || commit_index_ < logs_.minimum_index())
    return Term{};
  const auto* last = logs_.get(commit_index_);
  return last == nullptr ? Term{} : last->log.term;
}

Node NodeState::status() const {
  return Node{.id = id_,
              .commit_index = commit_index_,
              .applied_index = applied_index_,
              .minimum_index = logs_.minimum_index(),
              .leader = leader_id(),
              .missing = cluster_.missing(),
              .missing_zeb = cluster_.missing_zeb()};
}

cluster::NodeStat& NodeState::own() {
  return *cluster_.node(id_);
}

}  // namespace tarvo::state::node
