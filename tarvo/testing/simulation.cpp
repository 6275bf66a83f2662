/*
 * Runs a seeded cluster one step of simulated time at a time. The constructor builds the
 * membership, clock, bus, fault plan and random streams from the setup and then the nodes. step
 * runs the faults, health checks, writes and deliveries in a fixed order, then the checker, commit
 * answers and joins, and advances the clock last. deliver is the path by which a node handles a
 * batch or a tick: it puts what the node sent on the bus and feeds the checker, the applied lists
 * and the health checks. slots_ maps a node id to its place, which indexes nodes_, applied_ and
 * health_checks_ alike.
 */
#include "tarvo/testing/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tarvo::state::sim {

namespace {

// Stream numbers of the run's random streams.
enum Stream : std::uint64_t { kFaults, kBus, kPhases, kProbes, kWorkload };

// The state's index picks the name at the same position in kNames.
std::string_view state_text(const leader::LeaderStatus& status) {
  constexpr std::string_view kNames[] = {"no leader", "pre-voting", "leader voting", "leader"};
  return kNames[status.state().index()];
}

// One trace fragment per message: the rpc, its term, the sender's id and the leader the sender
// reports.
std::string rpc_text(const rpc::Message& message) {
  return fmt::format("{} term {} from @{} (l={})", message.rpc, message.rpc.term(), message.node.id,
                     message.node.leader);
}

}  // namespace

// The announce stream writes to /dev/null and is closed by fclose with the simulation. The bus,
// plan and three Random members each take the one seed with their own Stream number.
Simulation::Simulation(SimSetup setup)
    : setup_(std::move(setup)),
      announce_(std::fopen("/dev/null", "w"), &std::fclose),
      clock_(kStart, setup_.delays.step, tick_period(setup_.config)),
      bus_(setup_.delays, Random(setup_.seed, kBus)),
      plan_(setup_.faults, Random(setup_.seed, kFaults)),
      probes_(setup_.seed, kProbes),
      phases_(setup_.seed, kPhases),
      workload_(setup_.seed, kWorkload),
      next_write_(kStart + setup_.write_every) {
  // Ids 1 to voters become voters and the next ones listeners: with 3 voters and 1 listener, @1 to
  // @3 vote and @4 listens.
  for (std::size_t i = 1; i <= setup_.voters + setup_.listeners; ++i)
    (i <= setup_.voters ? members_.voters : members_.listeners).insert(NodeId{i});

  nodes_.reserve(setup_.voters + setup_.listeners);
  // The founder is built first because every joiner is made from it.
  SimNode founder = SimNode::found(setup_.config, now(), members_, announce_.get());
  std::vector<SimNode> others;
  for (NodeId id : members_.all())
    if (id != NodeId{1})
      others.push_back(SimNode::join(founder, id, now(), members_, announce_.get()));
  // Adding the founder first gives node 1 place 0; the others follow in the order members_.all()
  // gave them.
  add_node(std::move(founder));
  for (auto& node : others)
    add_node(std::move(node));
}

void Simulation::add_node(SimNode node) {
  const NodeId id = node.id();
  // Ids without a node keep SIZE_MAX as their place.
  if (id.value >= slots_.size())
    slots_.resize(id.value + 1, SIZE_MAX);
  // The place is taken before the push at the end, so it is the index the node, its applied list
  // and its health check all get.
  slots_[id.value] = nodes_.size();
  const auto period = static_cast<std::uint64_t>(clock_.tick_period().count());
  const auto check = static_cast<std::uint64_t>(setup_.health_check_interval.count());
  // The first tick falls at a random phase within one period: with a 500 ms period, 0 to 499 ms
  // from now.
  clock_.start_ticking(id, Millis{phases_.between(0, period - 1)});
  applied_.emplace_back();
  // The first health-check pass is phased the same way within the interval, e.g. 0 to 4999 ms for
  // 5000.
  health_checks_.emplace_back(id, now() + Millis{phases_.between(0, check - 1)},
                              setup_.health_check_interval, setup_.lossy_probes);
  nodes_.push_back(std::move(node));
}

void Simulation::step() {
  const Time t = now();
  // Faults begin and end against the leadership as it stood before this step's deliveries.
  plan_.update(t, leadership(), members_.voters);
  // Fires only when the clock hits `at` exactly; the default Time{} lies before kStart, so it
  // never fires.
  if (setup_.wall_step.at == t)
    clock_.step_wall(setup_.wall_step.by);

  for (auto& node : nodes_) {
    const NodeId id = node.id();
    if (!running(id)) {
      bus_.discard(id);
      continue;
    }
    // pass yields a report only when a pass is due.
    if (auto report = health_checks_[slot(id)].pass(t, members_.voters, plan_, probes_))
      node.report_failed_databases(clock_.reading(), *report);
  }

  // next_write_ moves by one period rather than to t + period, so writes stay on their grid: with
  // every 1000 and next 3000, a write at 3000 sets the next to 4000.
  if (setup_.write_every.count() > 0 && next_write_ <= t) {
    next_write_ += setup_.write_every;
    leader_ready_writes();
  }

  for (std::size_t place = 0; place < nodes_.size(); ++place) {
    SimNode& node = nodes_[place];
    if (!running(node.id()))
      continue;
    // The batch is delivered before the tick, and the tick is a delivery with an empty batch.
    const auto batch = bus_.take(t, node.id());
    const bool ticks = clock_.ticks(node.id());
    if (!batch.empty())
      deliver(node, batch);
    if (ticks)
      deliver(node, {});
    // Only a node that handled something this step is observed.
    if (ticks || !batch.empty())
      checker_.observe(t, node.state());
  }
  // finish_step sees every node after all deliveries. Joins are finished after the commit answers
  // they may depend on. The clock advances last, so every part of the step sees the same t.
  checker_.finish_step(t, nodes_);
  answer_commits();
  finish_joins();
  clock_.advance();
}

void Simulation::answer_commits() {
  const auto quiet = plan_.quiet_since();
  std::erase_if(writes_, [&](Write& write) {
    auto answer = write.commit.try_recv();
    // Time before the faults healed does not count: a write pushed at 10 s with quiet since 30 s
    // has waited 15 s at 45 s.
    const Time from = std::max(write.pushed, quiet.value_or(write.pushed));
    // Still open and unanswered: the write is kept. It is reported to the checker at each step
    // that it stays past the bound once the faults healed and its node runs.
    if (!answer && !write.commit.ended()) {
      const Millis waited = std::chrono::duration_cast<Millis>(now() - from);
      if (quiet && running(write.node) && setup_.answer_bound.count() > 0 &&
          waited > setup_.answer_bound)
        checker_.unanswered(now(), write.node, write.index, waited);
      return false;
    }
    if (quiet)
      longest_wait_ =
          std::max(longest_wait_, std::chrono::duration_cast<Millis>(now() - from));
    // No answer at all: the node stopped with the write waiting, which fails it.
    const bool success = answer && answer->has_value();
    answers_.push_back(CommitAnswer{.node = write.node,
                                    .index = write.index,
                                    .pushed = write.pushed,
                                    .answered = now(),
                                    .success = success});
    // The checker records the entry the node holds at that index with the answered term; if the
    // node no longer holds it, nothing is recorded.
    if (success) {
      const auto& state = node(write.node).state();
      if (const auto* held = state.logs().get(write.index))
        checker_.committed(write.node, **answer, held->log);
    }
    // Returning true removes the answered write from writes_.
    return true;
  });
}

std::size_t Simulation::waiting(Time before) const {
  return static_cast<std::size_t>(std::ranges::count_if(writes_, [&](const Write& write) {
    return write.pushed < before && running(write.node);
  }));
}

void Simulation::deliver(SimNode& node, std::span<const rpc::Message> batch) {
  const Term term_before = node.state().term();
  const NodeId leader_before = node.state().leader_id();
  const LogIndex held_before = node.state().commit_index();
  // A pending hello waits until the node leads; only then is it sent and cleared.
  const bool hello = hello_to_.contains(node.id()) && node.state().leads();
  if (hello)
    hello_to_.remove(node.id());
  const auto& delivery = node.deliver(clock_.reading(), batch, hello);
  // Everything the node sent goes onto the bus addressed to all members. The plan decides what is
  // cut off or lost, and the header carries the node's status and last term.
  bus_.send(now(), node.state().status(), delivery.sent, members_.all(), plan_,
            node.state().last_term());
  checker_.delivered(now(), node.state(), batch, delivery);
  checker_.observe_core(now(), node, plan_.quiet_since());
  const std::size_t place = slot(node.id());
  auto& applied = applied_[place];
  applied.insert(applied.end(), delivery.applied.begin(), delivery.applied.end());
  health_checks_[place].saw(now(), delivery.events);
  if (setup_.trace)
    trace_changes(node, term_before, leader_before, held_before, batch);
}

void Simulation::trace_changes(const SimNode& node, Term term_before, NodeId leader_before,
                               LogIndex held_before, std::span<const rpc::Message> batch) {
  const auto& state = node.state();
  const auto line = [&](std::string text) {
    trace_.push_back(fmt::format("{} @{} {}", since_start(now()), node.id(), text));
  };
  if (state.term() != term_before) {
    // The cause is the first message in the batch whose term is above the old one; if there is
    // none, the node raised its term itself.
    auto cause = std::ranges::find_if(
        batch, [&](const rpc::Message& m) { return m.rpc.term() > term_before; });
    line(fmt::format("term {} -> {}{}", term_before, state.term(),
                     cause == batch.end() ? std::string(" (own vote)")
                                          : fmt::format(" ({})", rpc_text(*cause))));
  }
  if (state.leader_id() != leader_before)
    line(fmt::format("reports leader @{} ({})", state.leader_id(),
                     state_text(state.cluster().leader())));
  for (const auto& sent : node.last_delivery().sent) {
    if (sent.get_if<rpc::Rpc::PreVote>() || sent.get_if<rpc::Rpc::PreVoteReply>() ||
        sent.get_if<rpc::Rpc::LeaderVote>())
      line(fmt::format("sends {:?}", sent));
  }
  const auto& delivery = node.last_delivery();
  if (state.commit_index() != held_before) {
    // If the node does not hold the entry at its commit index, the trace shows Term{}.
    const auto* last = state.logs().get(state.commit_index());
    line(fmt::format("holds up to #{} (term {})", state.commit_index(),
                     last ? last->log.term : Term{}));
  }
  if (!delivery.applied.empty())
    line(fmt::format("applies #{} to #{} (term {})", delivery.applied.front().index,
                     delivery.applied.back().index, delivery.applied.back().term));
  for (const auto& event : delivery.events) {
    if (const auto* start = event.get_if<cluster::StateEvent::StartElection>())
      line(fmt::format("election of term {} starts", start->term));
    else if (const auto* elected = event.get_if<cluster::StateEvent::NewLeader>())
      line(fmt::format("@{} elected in term {}", elected->leader, elected->term));
  }
}

void Simulation::set_writes(Millis every) {
  setup_.write_every = every;
  // The next write comes a full period after now; with 0 the check in step never writes.
  next_write_ = now() + every;
}

void Simulation::run_for(Millis span) {
  const Time end = now() + span;
  // With a 10 ms step, 20001 ms from a whole step takes 2001 steps, ending at or just past the
  // end.
  while (now() < end)
    step();
}

bool Simulation::run_until(const std::function<bool(const Simulation&)>& done, Time limit) {
  // The limit is checked before each step, so a step still runs at `limit` itself; `done` is
  // tested only after a step.
  while (now() <= limit) {
    step();
    if (done(*this))
      return true;
  }
  return false;
}

Leadership Simulation::leadership() const {
  Leadership leading{};
  for (const auto& node : nodes_) {
    const auto& state = node.state();
    // With the strict > on the term, the first running leader in nodes_ order wins a tie.
    if (running(node.id()) && state.leads() &&
        (leading.leader == NodeId{} || state.term() > leading.term))
      leading = Leadership{node.id(), state.term()};
  }
  return leading;
}

NodeId Simulation::agreed_leader() const {
  NodeId agreed{};
  for (NodeId id : members_.voters) {
    if (!running(id))
      continue;
    const NodeId reported = node(id).state().leader_id();
    // Any running voter that reports no leader, or a leader other than the one agreed so far, ends
    // the search with 0.
    if (reported == NodeId{} || (agreed != NodeId{} && reported != agreed))
      return NodeId{};
    agreed = reported;
  }
  // The agreed leader must itself run; with no running voter the result is 0.
  return agreed != NodeId{} && running(agreed) ? agreed : NodeId{};
}

std::string Simulation::describe() const {
  std::string text = fmt::format("at {}, seed {}:\n", since_start(now()), setup_.seed);
  for (const auto& node : nodes_) {
    const auto& state = node.state();
    const auto& status = state.cluster().leader();
    text += fmt::format("  @{}{}{}{}: term {}, {}, reports @{}, ci {}, ai {}, missing {}, mdb {}\n",
                        node.id(), state.is_listener() ? " (listener)" : "",
                        joined_.contains(node.id()) ? " (joined)" : "",
                        running(node.id()) ? "" : " (stopped)", state.term(), state_text(status),
                        state.leader_id(), state.commit_index(), state.applied_index(),
                        state.cluster().missing(), state.cluster().missing_zeb());
  }
  // Fault times are shown relative to kStart.
  text += "faults:\n" + plan_.describe(kStart);
  for (const auto& violation : checker_.violations())
    text += fmt::format("violation at {}: {}: {}\n", since_start(violation.at),
                        kind_text(violation.kind), violation.text);
  return text;
}

std::string Simulation::since_start(Time t) {
  const auto ms = (t - kStart).count();
  // 1005 ms gives "1.005s": whole seconds, then milliseconds padded to three digits.
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace tarvo::state::sim
