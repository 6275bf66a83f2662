/*
 * Turns a list of timed faults into the network and node conditions the simulation applies. Each
 * entry moves from Pending to Active when its start is reached, picking its nodes at that moment
 * from the current leadership. It moves from Active to Over at its end or, for until_new_leader
 * faults, once a leader of a later term exists. update drives these moves, and recompute rebuilds
 * the merged state only when a move happened. connected, quiet_since and describe read that state,
 * and random_faults builds a random plan for a run.
 */
#include "tarvo/testing/fault_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tarvo::state::sim {

namespace {

std::string_view kind_text(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::Loss:
      return "loss";
    case Fault::Kind::Partition:
      return "partition";
    case Fault::Kind::Silence:
      return "silence";
    case Fault::Kind::DatabaseFailure:
      return "database failure";
    case Fault::Kind::Deafness:
      return "deafness";
  }
  return "?";
}

std::string time_text(Time t, Time origin) {
  const auto ms = (t - origin).count();
  // For example, 61234 ms after the origin prints as 61.234s.
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace

FaultPlan::FaultPlan(std::vector<Fault> faults, Random random) : random_(random) {
  // Every fault starts out Pending, with no nodes picked and no term recorded.
  for (auto& fault : faults)
    entries_.push_back(Entry{std::move(fault), Phase::Pending, {}, {}, {}});
}

// Start and end are checked in the same pass, so a fault whose window has closed by its first
// update goes Active and then Over at once and never takes effect. start_term records the term
// seen at activation.
void FaultPlan::update(Time now, const Leadership& leading, const NodeSet& voters) {
  bool changed = false;
  for (auto& entry : entries_) {
    const Fault& fault = entry.fault;
    if (entry.phase == Phase::Pending && fault.start <= now) {
      entry.phase = Phase::Active;
      entry.nodes = pick(fault.pick, leading, voters);
      entry.start_term = leading.term;
      changed = true;
    }
    if (entry.phase != Phase::Active)
      continue;
    const bool expired = fault.end && *fault.end <= now;
    // Needs a known leader of a term above the one seen at activation; a leader of that same term
    // does not end the fault.
    const bool elected =
        fault.until_new_leader && leading.leader != NodeId{} && leading.term > entry.start_term;
    if (expired || elected) {
      entry.phase = Phase::Over;
      entry.ended = now;
      changed = true;
    }
  }
  if (changed)
    recompute();
}

bool FaultPlan::connected(NodeId a, NodeId b) const {
  // Two nodes are cut apart when any partition holds exactly one of them; with no partitions,
  // every pair is connected.
  return std::ranges::none_of(
      cut_off_, [&](const NodeSet& side) { return side.contains(a) != side.contains(b); });
}

// Gives the moment from which the plan changes no more: nullopt while any fault is pending or an
// active one can still end. A silence for good counts from its start, and with no entries the
// result is Time{}.
std::optional<Time> FaultPlan::quiet_since() const {
  Time last{};
  for (const auto& entry : entries_) {
    if (entry.phase == Phase::Pending)
      return std::nullopt;
    if (entry.phase == Phase::Active) {
      if (entry.fault.end || entry.fault.until_new_leader)
        return std::nullopt;
      last = std::max(last, entry.fault.start);
    } else {
      last = std::max(last, entry.ended);
    }
  }
  return last;
}

// One line per fault, with times relative to origin. An Over fault shows when it actually ended,
// and its picked nodes appear once it has started.
std::string FaultPlan::describe(Time origin) const {
  std::string text;
  for (const auto& entry : entries_) {
    const Fault& fault = entry.fault;
    text += fmt::format("  {} from {}", kind_text(fault.kind), time_text(fault.start, origin));
    if (entry.phase == Phase::Over)
      text += fmt::format(" to {}", time_text(entry.ended, origin));
    else if (fault.end)
      text += fmt::format(" to {}", time_text(*fault.end, origin));
    if (fault.until_new_leader)
      text += " (or until a new leader)";
    if (fault.kind == Fault::Kind::Loss)
      text += fmt::format(": {:.0f}%", fault.loss * 100);
    else if (entry.phase != Phase::Pending)
      text += fmt::format(": {}", entry.nodes);
    text += '\n';
  }
  return text;
}

// Starts from the named nodes and adds the leader when asked and one is known. It then draws up to
// `others` more from the remaining voters by a partial Fisher-Yates shuffle, with Leader::No
// keeping the leader out of the draw; asking for more than remain yields all of them.
NodeSet FaultPlan::pick(const Pick& pick, const Leadership& leading, const NodeSet& voters) {
  NodeSet nodes = pick.nodes;
  const NodeId leader = leading.leader;
  if (pick.leader == Pick::Leader::Yes && leader != NodeId{})
    nodes.insert(leader);
  std::vector<NodeId> rest;
  std::ranges::copy_if(voters, std::back_inserter(rest), [&](NodeId id) {
    return !nodes.contains(id) && !(pick.leader == Pick::Leader::No && id == leader);
  });
  for (std::size_t i = 0; i < pick.others && i < rest.size(); ++i) {
    std::swap(rest[i], rest[random_.between(i, rest.size() - 1)]);
    nodes.insert(rest[i]);
  }
  return nodes;
}

// Overlapping faults combine: the highest loss rate wins, silent, failed and deaf nodes are
// united, and each partition stays a separate cut.
void FaultPlan::recompute() {
  loss_ = 0;
  cut_off_.clear();
  silent_.clear();
  failed_databases_.clear();
  deaf_.clear();
  for (const auto& entry : entries_) {
    if (entry.phase != Phase::Active)
      continue;
    switch (entry.fault.kind) {
      case Fault::Kind::Loss:
        loss_ = std::max(loss_, entry.fault.loss);
        break;
      case Fault::Kind::Partition:
        cut_off_.push_back(entry.nodes);
        break;
      case Fault::Kind::Silence:
        silent_ = silent_.union_with(entry.nodes);
        break;
      case Fault::Kind::DatabaseFailure:
        failed_databases_ = failed_databases_.union_with(entry.nodes);
        break;
      case Fault::Kind::Deafness:
        deaf_ = deaf_.union_with(entry.nodes);
        break;
    }
  }
}

// Draws 1 to 4 faults of the kinds the mix enables, each inside a window of the span, and returns
// none when no kind is enabled.
std::vector<Fault> random_faults(Random& random, std::size_t voters, Time from, Millis span,
                                 const FaultMix& mix) {
  std::vector<Fault::Kind> kinds;
  if (mix.loss)
    kinds.push_back(Fault::Kind::Loss);
  if (mix.partitions)
    kinds.push_back(Fault::Kind::Partition);
  if (mix.silences)
    kinds.push_back(Fault::Kind::Silence);
  if (mix.database_failures)
    kinds.push_back(Fault::Kind::DatabaseFailure);
  if (kinds.empty())
    return {};

  const auto ms = static_cast<std::uint64_t>(span.count());
  // A window inside the span, from a second up to `longest_ms` long.
  const auto window = [&](std::uint64_t longest_ms) {
    // The span must be at least a second, because ms - 1000 is unsigned.
    const Time start = from + Millis{random.between(0, ms - 1000)};
    const auto left = static_cast<std::uint64_t>((from + span - start).count());
    return std::pair{start, start + Millis{random.between(1000, std::min(left, longest_ms))}};
  };
  // Up to `most` voters, the leader among them half of the time when the mix allows it.
  const auto some = [&](std::size_t most) {
    // When the leader is included, up to most - 1 others are drawn besides it; otherwise 1 to most
    // voters are drawn.
    if (mix.leader && random.chance(0.5))
      return Pick::the_leader(random.between(0, most - 1));
    return mix.leader ? Pick::any(random.between(1, most))
                      : Pick::followers(random.between(1, most));
  };
  // Permanent silences are capped at (voters - 1) / 2, for example 2 of 5, so a majority of voters
  // is never silenced for good by this plan.
  std::size_t crashes_left = (voters - 1) / 2;

  std::vector<Fault> faults;
  const auto count = random.between(1, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    switch (kinds[random.between(0, kinds.size() - 1)]) {
      case Fault::Kind::Loss: {
        const auto [start, end] = window(30'000);
        // The loss rate is a multiple of 5%, from 5% up to 40%.
        faults.push_back(Fault::message_loss(start, end, 0.05 * random.between(1, 8)));
        break;
      }
      case Fault::Kind::Partition: {
        const auto [start, end] = window(40'000);
        // A partition cuts off at most half the voters, rounded down: 2 of 5.
        faults.push_back(Fault::partition(start, end, some(voters / 2)));
        break;
      }
      case Fault::Kind::Silence: {
        const auto [start, end] = window(20'000);
        const bool for_good = crashes_left > 0 && random.chance(0.5);
        crashes_left -= for_good ? 1 : 0;
        faults.push_back(
            Fault::silence(start, for_good ? std::nullopt : std::optional{end}, some(1)));
        break;
      }
      case Fault::Kind::DatabaseFailure: {
        const auto [start, end] = window(20'000);
        faults.push_back(Fault::database_failure(start, end, some(1)));
        break;
      }
      case Fault::Kind::Deafness:  // not among the kinds drawn
        break;
    }
  }
  return faults;
}

}  // namespace tarvo::state::sim
