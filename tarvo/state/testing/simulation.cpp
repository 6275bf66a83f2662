/*
 * Runs a cluster of simulated nodes in discrete steps under a fault plan, passing messages over a
 * simulated bus and checking each step. A step first updates the faults from the current
 * leadership, runs the health checks and issues periodic writes on leaders. It then delivers each
 * running node's batch and tick as separate protocol steps, feeding what the node sends back to
 * the bus and what it does to the checker. Writes are answered once their node applies them, and
 * an optional trace records term, leader, commit and election changes.
 */
#include "tarvo/state/testing/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tarvo::state::sim {

namespace {

// Stream numbers of the run's random streams.
enum Stream : std::uint64_t { kFaults, kBus, kPhases, kProbes };

Millis tick_period(const config::Config& config) {
  const auto period = config.tick_period();
  return Millis{static_cast<Millis::rep>(period ? period->as_millis() : 0)};
}

std::string_view state_text(const leader::LeaderStatus& status) {
  constexpr std::string_view kNames[] = {"no leader", "pre-voting", "leader voting", "leader"};
  // The names follow the order of the status's alternatives, so the variant index picks the name.
  return kNames[status.state().index()];
}

std::string rpc_text(const rpc::Message& message) {
  return fmt::format("{} term {} from @{} (l={})", message.rpc, message.rpc.term(), message.node.id,
                     message.node.leader);
}

}  // namespace

Simulation::Simulation(SimSetup setup)
    : setup_(std::move(setup)),
      announce_(std::fopen("/dev/null", "w"), &std::fclose),
      clock_(kStart, setup_.delays.step, tick_period(setup_.config)),
      bus_(setup_.delays, Random(setup_.seed, kBus)),
      plan_(setup_.faults, Random(setup_.seed, kFaults)),
      probes_(setup_.seed, kProbes),
      next_write_(kStart + setup_.write_every) {
  // Ids 1 to V are voters and the next ones listeners: 3 voters and 2 listeners give voters 1–3
  // and listeners 4–5.
  for (std::size_t i = 1; i <= setup_.voters + setup_.listeners; ++i)
    (i <= setup_.voters ? members_.voters : members_.listeners).insert(NodeId{i});

  nodes_.reserve(setup_.voters + setup_.listeners);
  nodes_.push_back(SimNode::found(setup_.config, now(), members_, announce_.get()));
  for (NodeId id : members_.all())
    if (id != NodeId{1})
      nodes_.push_back(SimNode::join(nodes_.front(), id, now(), members_, announce_.get()));

  Random phases(setup_.seed, kPhases);
  const auto period = static_cast<std::uint64_t>(clock_.tick_period().count());
  const auto check = static_cast<std::uint64_t>(setup_.health_check_interval.count());
  // applied_ and health_checks_ are filled in nodes_ order but later indexed by id - 1, so nodes_
  // must be in ascending id order.
  for (const auto& node : nodes_) {
    // Random phases spread the ticks and first health checks over one period, so the nodes do not
    // act in lockstep.
    clock_.start_ticking(node.id(), Millis{phases.between(0, period - 1)});
    applied_.emplace_back();
    health_checks_.emplace_back(node.id(), now() + Millis{phases.between(0, check - 1)},
                                setup_.health_check_interval, setup_.lossy_probes);
  }
}

void Simulation::step() {
  const Time t = now();
  // Faults that pick the leader see who leads at the start of this step.
  plan_.update(t, leadership(), members_.voters);
  if (setup_.wall_step.at == t)
    clock_.step_wall(setup_.wall_step.by);

  for (auto& node : nodes_) {
    const NodeId id = node.id();
    // A stopped node's incoming messages are discarded every step, so it finds none of them
    // waiting when it runs again.
    if (!running(id)) {
      bus_.discard(id);
      continue;
    }
    if (auto report = health_checks_[id.value - 1].pass(t, members_.voters, plan_, probes_))
      node.report_failed_databases(*report);
  }

  // A write_every of 0 turns writes off. next_write_ moves by one interval per step at most, so a
  // schedule that falls behind catches up by one write per step.
  if (setup_.write_every.count() > 0 && next_write_ <= t) {
    next_write_ += setup_.write_every;
    // Every running node that leads appends, so two nodes leading in different terms both write.
    for (auto& node : nodes_) {
      if (!running(node.id()) || !node.state().leads())
        continue;
      std::vector<rpc::Rpc> sent;
      const auto pushed = node.push(t, logs::ClusterLog::LeaderReady{node.id()}, sent);
      if (!pushed)
        continue;
      bus_.send(t, node.state().status(), sent, members_.all(), plan_, node.state().last_term());
      checker_.pushed(t, node.state(), pushed->index);
      writes_.push_back(Write{node.id(), pushed->index, pushed->term, t});
      if (setup_.trace)
        trace_.push_back(fmt::format("{} @{} appends #{} in term {}", since_start(t), node.id(),
                                     pushed->index, pushed->term));
    }
  }

  for (auto& node : nodes_) {
    if (!running(node.id()))
      continue;
    const auto batch = bus_.take(t, node.id());
    const bool ticks = clock_.ticks(node.id());
    // The batch and the tick are two separate protocol steps, the batch first; nodes with neither
    // are not observed.
    if (!batch.empty())
      deliver(node, batch);
    if (ticks)
      deliver(node, {});
    if (ticks || !batch.empty())
      checker_.observe(t, node.state());
  }
  checker_.finish_step(t, nodes_);
  answer_commits();
  clock_.advance();
}

void Simulation::answer_commits() {
  // A write is answered and dropped once its node has applied its index. Until then, or while the
  // node is stopped, it stays pending.
  std::erase_if(writes_, [&](const Write& write) {
    const auto& state = node(write.node).state();
    if (!running(write.node) || state.applied_index() < write.index)
      return false;
    // An index already compacted out of the buffer counts as a failure, as does an entry that now
    // has another term. For example, #7 pushed in term 3 but applied as #7 in term 4 fails.
    const auto* held =
        write.index < state.logs().minimum_index() ? nullptr : state.logs().get(write.index);
    const bool success = held != nullptr && held->log.term == write.term;
    answers_.push_back(CommitAnswer{.node = write.node,
                                    .index = write.index,
                                    .pushed = write.pushed,
                                    .answered = now(),
                                    .success = success});
    if (success)
      checker_.committed(write.node, state.term(), held->log);
    return true;
  });
}

void Simulation::deliver(SimNode& node, std::span<const rpc::Message> batch) {
  const Term term_before = node.state().term();
  const NodeId leader_before = node.state().leader_id();
  const LogIndex held_before = node.state().commit_index();
  const auto& delivery = node.deliver(clock_.reading(), batch);
  bus_.send(now(), node.state().status(), delivery.sent, members_.all(), plan_,
            node.state().last_term());
  checker_.delivered(now(), node.state(), batch, delivery);
  auto& applied = applied_[node.id().value - 1];
  applied.insert(applied.end(), delivery.applied.begin(), delivery.applied.end());
  health_checks_[node.id().value - 1].saw(now(), delivery.events);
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
    // The cause is the first message with a term above the old one; with none, the node raised its
    // own term.
    auto cause = std::ranges::find_if(
        batch, [&](const rpc::Message& m) { return m.rpc.term() > term_before; });
    line(fmt::format("term {} -> {}{}", term_before, state.term(),
                     cause == batch.end() ? std::string(" (own vote)")
                                          : fmt::format(" ({})", rpc_text(*cause))));
  }
  if (state.leader_id() != leader_before)
    line(fmt::format("reports leader @{} ({})", state.leader_id(),
                     state_text(state.cluster().leader())));
  // Of the messages sent, only pre-votes, their replies and leader votes are traced.
  for (const auto& sent : node.last_delivery().sent) {
    if (sent.get_if<rpc::Rpc::PreVote>() || sent.get_if<rpc::Rpc::PreVoteReply>() ||
        sent.get_if<rpc::Rpc::LeaderVote>())
      line(fmt::format("sends {:?}", sent));
  }
  const auto& delivery = node.last_delivery();
  if (state.commit_index() != held_before) {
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
  // The next write falls one interval after now, not after the old schedule.
  next_write_ = now() + every;
}

void Simulation::run_for(Millis span) {
  const Time end = now() + span;
  while (now() < end)
    step();
}

bool Simulation::run_until(const std::function<bool(const Simulation&)>& done, Time limit) {
  // The limit is inclusive and done is checked only after a step, so a state that is already done
  // still costs one step.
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
    // Among running leaders the highest term wins; with equal terms the first in node order stays.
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
    // Any running voter reporting no leader, or a different one, means no agreement; listeners are
    // not asked.
    if (reported == NodeId{} || (agreed != NodeId{} && reported != agreed))
      return NodeId{};
    agreed = reported;
  }
  // With no running voter, or with an agreed leader that is stopped, the result is also none.
  return agreed != NodeId{} && running(agreed) ? agreed : NodeId{};
}

std::string Simulation::describe() const {
  std::string text = fmt::format("at {}, seed {}:\n", since_start(now()), setup_.seed);
  for (const auto& node : nodes_) {
    const auto& state = node.state();
    const auto& status = state.cluster().leader();
    text += fmt::format("  @{}{}{}: term {}, {}, reports @{}, ci {}, ai {}, missing {}, mdb {}\n",
                        node.id(), state.is_listener() ? " (listener)" : "",
                        running(node.id()) ? "" : " (stopped)", state.term(), state_text(status),
                        state.leader_id(), state.commit_index(), state.applied_index(),
                        state.cluster().missing(), state.cluster().missing_zeb());
  }
  text += "faults:\n" + plan_.describe(kStart);
  for (const auto& violation : checker_.violations())
    text += fmt::format("violation at {}: {}: {}\n", since_start(violation.at),
                        kind_text(violation.kind), violation.text);
  return text;
}

std::string Simulation::since_start(Time t) {
  const auto ms = (t - kStart).count();
  // 5250 ms after the start prints as 5.250s.
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace tarvo::state::sim
