/*
 * Checks the run's safety properties step by step, keeping its own record of what the nodes did.
 * `delivered` and `pushed` record applied entries and check the indexes a node just stored.
 * `committed` collects write answers, which `check_leader` later compares with each leader's log.
 * `observe` and `observe_core` check each node's term, applied index, leadership, map, hello
 * answer and leader change. `finish_step` must run last in a step, because it clears the list of
 * newly applied indexes that `delivered` fills. Every finding goes through `report`, which keeps
 * one per kind, node and subject.
 */
#include "tarvo/testing/invariants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tarvo::state::sim {

namespace {

std::string entry_text(const log_buffer::Log& log) {
  return fmt::format("log#{} (term {}, {:?})", log.index, log.term, log.payload);
}

// Compares only term and payload: callers already match entries by index, and `prev_log_term` is
// checked separately in `check_matching`.
bool same_entry(const log_buffer::Log& a, const log_buffer::Log& b) {
  return a.term == b.term && a.payload == b.payload;
}

}  // namespace

std::string_view kind_text(Violation::Kind kind) {
  switch (kind) {
    case Violation::Kind::TwoLeaders:
      return "two leaders in one term";
    case Violation::Kind::TermFell:
      return "term fell";
    case Violation::Kind::AppliedFell:
      return "applied index fell";
    case Violation::Kind::AppliedDiverged:
      return "applied entries differ";
    case Violation::Kind::HeldDiverged:
      return "held entry differs from an applied one";
    case Violation::Kind::Unheld:
      return "apply target passes an entry not held";
    case Violation::Kind::LeaderOverwrote:
      return "a leader lost its own entry";
    case Violation::Kind::LogMismatch:
      return "logs differ below an equal entry";
    case Violation::Kind::CommittedLost:
      return "a later leader lacks a committed entry";
    case Violation::Kind::SharedIp:
      return "two members share an address";
    case Violation::Kind::MapDiverged:
      return "maps differ at an applied index";
    case Violation::Kind::HelloMap:
      return "a hello answer misses the members";
    case Violation::Kind::ChangeOutlived:
      return "a leader change outlived its bound";
    case Violation::Kind::WriteUnanswered:
      return "an accepted write is not answered";
    case Violation::Kind::TwoLeadersByChange:
      return "two leaders in one term, one by a leader change";
  }
  // Reached only for a value outside the enum's listed kinds.
  return "?";
}

void InvariantChecker::delivered(Time now, const node::NodeState& node,
                                 std::span<const rpc::Message> batch,
                                 const SimNode::Delivery& delivery) {
  for (const auto& log : delivery.applied) {
    // Records (node, term) when a node applies a SetLeader entry naming itself, so that `observe`
    // can report a second leader of that term as TwoLeadersByChange.
    if (const auto* set = log.payload.get_if<logs::ClusterLog::SetLeader>(); set && set->id == node.id())
      led_by_change_.emplace(node.id(), set->term);
    // The first node to apply an index sets the reference entry; later appliers are compared with
    // it. A new index is queued for `finish_step`, which compares it against every node's buffer.
    auto [it, first] = applied_.try_emplace(log.index, Applied{log, node.id()});
    if (first) {
      newly_applied_.push_back(log.index);
    } else if (!same_entry(it->second.log, log)) {
      report(Violation::Kind::AppliedDiverged, now, node.id(), log.index.value,
             fmt::format("@{} applied {}, @{} applied {}", node.id(), entry_text(log),
                         it->second.node, entry_text(it->second.log)));
    }
  }
  if (delivery.unheld)
    report(Violation::Kind::Unheld, now, node.id(), delivery.unheld->value,
           fmt::format("@{} was to apply log#{} but does not hold it (buffer from #{})", node.id(),
                       *delivery.unheld, node.logs().minimum_index()));
  for (const auto& message : batch) {
    if (const auto* append = message.rpc.get_if<rpc::Rpc::AppendEntry>()) {
      // The entry an AppendEntry carries sits just after its `pli`, so only that index is checked.
      compare_held(now, node, append->entry.pli + 1);
      check_matching(now, node, append->entry.pli + 1);
    }
  }
}

void InvariantChecker::pushed(Time now, const node::NodeState& node, LogIndex index) {
  compare_held(now, node, index);
  check_matching(now, node, index);
}

void InvariantChecker::committed(NodeId node, Term term, const log_buffer::Log& log) {
  commits_.push_back(Commit{log, node, term});
}

void InvariantChecker::check_matching(Time now, const node::NodeState& node, LogIndex index) {
  const auto& logs = node.logs();
  // Indexes below the buffer's minimum or not held are skipped, since nothing can be read there.
  if (index < logs.minimum_index())
    return;
  const auto* held = logs.get(index);
  if (held == nullptr)
    return;
  const log_buffer::Log& log = held->log;
  // The first entry seen for an (index, term) pair becomes the reference, and every later holder
  // must match its payload and previous term.
  auto [first, added] = entries_.try_emplace({index, log.term}, log);
  if (!added && (first->second.payload != log.payload ||
                 first->second.prev_log_term != log.prev_log_term))
    report(Violation::Kind::LogMismatch, now, node.id(), index.value,
           fmt::format("@{} holds {} after term {}, elsewhere {} after term {}", node.id(),
                       entry_text(log), log.prev_log_term, entry_text(first->second),
                       first->second.prev_log_term));
  // At the buffer's minimum the entry before is compacted away, so the link check starts one above
  // it. For example, an entry at index 5 with previous term 2 reports a mismatch when index 4
  // holds an entry of term 3.
  if (index > logs.minimum_index()) {
    const auto* before = logs.get(index - 1);
    if (before != nullptr && before->log.term != log.prev_log_term)
      report(Violation::Kind::LogMismatch, now, node.id(), index.value,
             fmt::format("@{} holds {} after term {}, but {} before it", node.id(),
                         entry_text(log), log.prev_log_term, entry_text(before->log)));
  }
}

void InvariantChecker::check_leader(Time now, const node::NodeState& node) {
  const auto& logs = node.logs();
  const LogIndex last = node.commit_index();
  // The leader's commit index is what is remembered per (node, term); an index below the buffer
  // counts as no entry, with the default term.
  const auto* held = last < logs.minimum_index() ? nullptr : logs.get(last);
  const Term last_term = held == nullptr ? Term{} : held->log.term;
  auto [it, first] = leading_.try_emplace({node.id(), node.term()}, Leading{last, last_term});
  Leading& leading = it->second;
  if (!first) {
    const auto* kept = leading.last < logs.minimum_index() ? nullptr : logs.get(leading.last);
    // Index 0 and indexes since compacted are exempt. Otherwise the entry recorded at the previous
    // sighting must still be there with the same term.
    if (leading.last > LogIndex{} && leading.last >= logs.minimum_index() &&
        (kept == nullptr || kept->log.term != leading.last_term))
      report(Violation::Kind::LeaderOverwrote, now, node.id(), leading.last.value,
             fmt::format("@{} led term {} with log#{} of term {}, now holds {}", node.id(),
                         node.term(), leading.last, leading.last_term,
                         kept == nullptr ? std::string("nothing there") : entry_text(kept->log)));
    leading.last = last;
    leading.last_term = last_term;
  }
  // `checked` advances past every commit, so a commit skipped here because its term is not older
  // than this leadership's term is never looked at again for the same (node, term). A commit
  // answered in term 4 is compared with a term-5 leader, never with a term-4 one.
  for (; leading.checked < commits_.size(); ++leading.checked) {
    const Commit& commit = commits_[leading.checked];
    if (commit.term >= node.term() || commit.log.index < logs.minimum_index())
      continue;
    const auto* entry = logs.get(commit.log.index);
    if (entry == nullptr || !same_entry(entry->log, commit.log))
      report(Violation::Kind::CommittedLost, now, node.id(), commit.log.index.value,
             fmt::format("@{} leads term {} holding {}, @{} answered {} as committed in term {}",
                         node.id(), node.term(),
                         entry == nullptr ? std::string("nothing there") : entry_text(entry->log),
                         commit.node, entry_text(commit.log), commit.term));
  }
}

void InvariantChecker::observe(Time now, const node::NodeState& node) {
  const NodeId id = node.id();
  if (node.leads()) {
    auto [it, first] = leaders_.try_emplace(node.term(), id);
    // The change exemption applies when either of the two leaders was made leader by an applied
    // SetLeader entry.
    const bool by_change = led_by_change_.contains({id, node.term()}) ||
                           led_by_change_.contains({it->second, node.term()});
    if (!first && it->second != id)
      report(by_change ? Violation::Kind::TwoLeadersByChange : Violation::Kind::TwoLeaders, now,
             id, node.term().value,
             fmt::format("@{} and @{} both lead term {}", it->second, id, node.term()));
    check_leader(now, node);
  }
  // On first sight the current values are stored, so nothing can fall on the first observation.
  auto [it, first] = seen_.try_emplace(id, Seen{node.term(), node.applied_index()});
  Seen& seen = it->second;
  if (node.term() < seen.term)
    report(Violation::Kind::TermFell, now, id, node.term().value,
           fmt::format("@{}'s term fell from {} to {}", id, seen.term, node.term()));
  if (node.applied_index() < seen.applied)
    report(Violation::Kind::AppliedFell, now, id, node.applied_index().value,
           fmt::format("@{}'s applied index fell from {} to {}", id, seen.applied,
                       node.applied_index()));
  seen = Seen{node.term(), node.applied_index()};
}

void InvariantChecker::observe_core(Time now, const SimNode& node, std::optional<Time> quiet) {
  const NodeId id = node.id();
  const auto& core = node.core();
  const auto& nodes = core.nodes();
  // The map changes only when the node applies entries.
  const LogIndex applied = node.state().applied_index();
  // Nodes seen for the first time count as changed, so their map is checked at once.
  const auto [looked, first_look] = maps_looked_at_.try_emplace(id, applied);
  const bool changed = first_look || looked->second != applied;
  looked->second = applied;
  // Without a new applied index or a hello answer, the map cannot differ from the last check, so
  // only the leader change is looked at.
  if (!changed && !node.last_delivery().map) {
    check_change(now, node, quiet);
    return;
  }
  MapView view;
  for (const auto& [member, address] : nodes) {
    // Linear scan of the members already collected, so each duplicate IP is reported against the
    // later member.
    if (std::ranges::any_of(view, [&](const auto& seen) { return std::get<1>(seen) == address.ip; }))
      report(Violation::Kind::SharedIp, now, id, member.value,
             fmt::format("@{}'s map holds node@{} at {}, which another member has", id, member,
                         address.ip));
    view.emplace_back(member, address.ip, address.role, address.db_port);
  }

  // A node that applied its own removal stops and keeps itself in its map.
  const LogIndex started = started_at_.try_emplace(id, applied).first->second;
  if (applied > started && !node.stopped()) {
    auto [it, first] = maps_.try_emplace(applied, view, id);
    if (!first && it->second.first != view)
      report(Violation::Kind::MapDiverged, now, id, applied.value,
             fmt::format("@{} and @{} applied different maps at log#{}: {} and {} members", id,
                         it->second.second, applied, view.size(), it->second.first.size()));
  }

  if (const auto& answer = node.last_delivery().map) {
    MapView named;
    for (const auto& [member, address] : answer->nodes)
      named.emplace_back(member, address.ip, address.role, address.db_port);
    auto agreed = maps_.find(applied);
    // The answer must name this node as leader and list its own map. If another node already
    // recorded a map at this applied index, the answer must match that one too.
    if (answer->leader != id || named != view ||
        (agreed != maps_.end() && agreed->second.first != named))
      report(Violation::Kind::HelloMap, now, id, applied.value,
             fmt::format("@{} at log#{} answered a hello with leader @{} and {} members, its map "
                         "has {}",
                         id, applied, answer->leader, named.size(), view.size()));
  }
  check_change(now, node, quiet);
}

void InvariantChecker::check_change(Time now, const SimNode& node, std::optional<Time> quiet) {
  const NodeId id = node.id();
  const auto& change = node.core().change_leader();
  auto seen = changes_.find(id);
  // A change is identified by its index and term. When it disappears or differs, its duration from
  // first sight feeds `longest_change_`, and a replacement starts a fresh clock.
  if (seen != changes_.end() &&
      (!change || change->index() != seen->second.index || change->term() != seen->second.term)) {
    longest_change_ =
        std::max(longest_change_, std::chrono::duration_cast<Millis>(now - seen->second.since));
    changes_.erase(seen);
    seen = changes_.end();
  }
  if (!change)
    return;
  if (seen == changes_.end())
    seen = changes_.emplace(id, Change{change->index(), change->term(), now}).first;
  const Millis timeout(node.state().config().set_leader_timeout.as_millis());
  const Millis tick = tick_period(node.state().config());
  // The bound counts from the later of first sight and the end of the last fault. With a timeout
  // of 1000 ms, a tick of 100 ms, first sight at 10000 and quiet at 12000, the change is reported
  // only after 14100.
  const Time from = std::max(seen->second.since, quiet.value_or(seen->second.since));
  if (now > from + 2 * timeout + tick)
    report(Violation::Kind::ChangeOutlived, now, id, change->index().value,
           fmt::format("@{}'s change to @{} of log#{} runs since {} ms", id, change->target(),
                       change->index(),
                       std::chrono::duration_cast<Millis>(now - seen->second.since).count()));
}

// The write's index is the subject, so each unanswered write on a node is reported once.
void InvariantChecker::unanswered(Time now, NodeId node, LogIndex index, Millis waited) {
  report(Violation::Kind::WriteUnanswered, now, node, index.value,
         fmt::format("@{}'s write of log#{} waits {} ms after the faults healed", node, index,
                     waited.count()));
}

void InvariantChecker::finish_step(Time now, std::span<const SimNode> nodes) {
  if (newly_applied_.empty())
    return;
  // Stopped nodes are included, since their buffers still hold entries that may contradict what
  // was applied.
  for (const auto& node : nodes)
    for (LogIndex index : newly_applied_)
      compare_held(now, node.state(), index);
  // Cleared so the next step compares only the indexes first applied in it.
  newly_applied_.clear();
}

void InvariantChecker::compare_held(Time now, const node::NodeState& node, LogIndex index) {
  auto applied = applied_.find(index);
  // Indexes never applied anywhere have no reference, and indexes below the buffer cannot be read,
  // so both are skipped.
  if (applied == applied_.end() || index < node.logs().minimum_index())
    return;
  const auto* held = node.logs().get(index);
  if (held == nullptr || same_entry(held->log, applied->second.log))
    return;
  report(Violation::Kind::HeldDiverged, now, node.id(), index.value,
         fmt::format("@{} holds {}, @{} applied {}", node.id(), entry_text(held->log),
                     applied->second.node, entry_text(applied->second.log)));
}

void InvariantChecker::report(Violation::Kind kind, Time now, NodeId node, std::uint64_t subject,
                              std::string text) {
  // Only the first text for a given kind, node and subject is kept, even if a later occurrence
  // would describe different entries.
  if (reported_.emplace(kind, node, subject).second)
    violations_.push_back(Violation{kind, now, node, std::move(text)});
}

std::size_t InvariantChecker::breaking(bool quorum_replication) const {
  // Counts the recorded violations whose kind `breaks_a_property` counts as breaking, given
  // whether quorum replication is on.
  return static_cast<std::size_t>(std::ranges::count_if(violations_, [&](const Violation& v) {
    return breaks_a_property(v.kind, quorum_replication);
  }));
}

}  // namespace tarvo::state::sim
