#pragma once
// A deterministic multi-node run of the protocol state machine: N simulated nodes on a simulated
// multicast bus, a simulated clock, a fault plan and the invariant checker, all driven from one
// seed. Nothing here sleeps or reads a clock; a run is a pure function of its SimSetup.
//
// One step of simulated time, in order:
//   1. the fault plan begins and ends its faults;
//   2. each node's health check, when a pass is due and not paused by an election, reports the
//      databases whose probes failed (testing/health_check.hpp);
//   3. the leading nodes append a write, when one is due;
//   4. each running node, in id order, handles what reached it (one batch), then its tick when it
//      ticks at this step; what it sends goes onto the bus and arrives one step later at the
//      earliest, so the order in which nodes run within a step changes nothing;
//   5. the invariant checker looks at every node that handled a delivery, then compares the
//      entries first applied in this step with every node's;
//   6. the writes whose nodes answered them get their commit answers; the cluster task answers
//      them at the end of each delivery.
//
// The writes are the controller's commands on the cluster core of the node they go to. Each
// leading node appends a LeaderReady when one is due; with `cluster_writes` the leader also takes,
// now and then, an AddNode of a new listener (sometimes posted again, as a join retried after
// its answer was lost), the ZebReady of a joined node, a ZebDown or RemoveNode of one, a
// RemoveNode of itself, a SetLeader to a random ready voter and an UpdateConfig. A joined node
// starts from the leader's answer once its AddNode committed, and says hello to the leader.
//
// Start: node 1 founds the cluster and every other member joins from it, all with every member
// in their node tables and node 1 as the leader, as after the members' AddNode and ZebReady
// entries were applied (their log entries themselves are not replayed: the log starts empty).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/testing/bus.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/fault_plan.hpp"
#include "tarvo/testing/health_check.hpp"
#include "tarvo/testing/invariants.hpp"
#include "tarvo/testing/sim_node.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

struct SimSetup {
  std::size_t voters = 3;     // ids 1 to voters
  std::size_t listeners = 0;  // the ids after them
  config::Config config{};
  Delays delays{};
  std::vector<Fault> faults;
  Millis write_every{0};  // each leading node appends a write this often; 0: no writes
  Millis health_check_interval{5000};
  // The health check's probes suffer the bus's loss (testing/health_check.hpp).
  bool lossy_probes = true;
  // The wall clock steps by `by` at `at`, as NTP may step it; `by` 0: never.
  struct WallStep {
    Time at{};
    Millis by{0};
  } wall_step{};
  // Besides LeaderReady, the membership and leader writes above (see the top of this file).
  bool cluster_writes = false;
  // After the faults heal every accepted write must be answered within this; 0: not checked.
  Millis answer_bound{0};
  bool trace = false;  // keep a line per write, vote, election result, term and leader change
  std::uint64_t seed = 1;
};

// The commit answer of one write: success when the entry its node applied at the write's index
// is the one the write appended.
struct CommitAnswer {
  NodeId node;
  LogIndex index;
  Time pushed;
  Time answered;
  bool success;
};

class Simulation {
 public:
  // The moment every run starts at.
  static constexpr Time kStart{std::chrono::seconds{1'700'000'000}};

  explicit Simulation(SimSetup setup);

  void step();
  void run_for(Millis span);
  // From now on each leading node appends a write this often; 0 stops the writes.
  void set_writes(Millis every);
  // Steps until `done` holds after a step, or until `limit`; whether it held.
  bool run_until(const std::function<bool(const Simulation&)>& done, Time limit);

  Time now() const { return clock_.now(); }
  const SimSetup& setup() const { return setup_; }
  const Membership& members() const { return members_; }
  std::span<const SimNode> nodes() const { return nodes_; }
  const SimNode& node(NodeId id) const { return nodes_[slot(id)]; }
  const FaultPlan& plan() const { return plan_; }
  const InvariantChecker& checker() const { return checker_; }
  const BusCounters& bus() const { return bus_.counters(); }
  const std::vector<std::string>& trace() const { return trace_; }
  // Every entry `id` applied, in the order it applied them.
  const std::vector<log_buffer::Log>& applied(NodeId id) const { return applied_[slot(id)]; }
  // The writes answered so far, in answer order, and how many wait for their answer.
  const std::vector<CommitAnswer>& answers() const { return answers_; }
  std::size_t unanswered() const { return writes_.size(); }
  // Of those, the writes appended before `before` on running nodes, which must be answered.
  std::size_t waiting(Time before) const;
  // The longest a write waited for its answer after the faults healed, so far.
  Millis longest_wait() const { return longest_wait_; }

  // Neither silenced by a fault nor stopped by its core (removed, or failed).
  bool running(NodeId id) const { return !plan_.silent(id) && !node(id).stopped(); }
  // The running node that leads in the highest term.
  Leadership leadership() const;
  // The leader that every running voter reports, when they all report the same running node;
  // 0 otherwise.
  NodeId agreed_leader() const;

  // Every node's term, election state, indexes and missing sets, the faults and the violations.
  std::string describe() const;
  // `t` as seconds since the start: "12.340s".
  static std::string since_start(Time t);

 private:
  struct Write {
    NodeId node;
    LogIndex index;
    Term term;
    Time pushed;
    tarvo::cluster::commands::CommitReceiver commit;
  };
  // A new member on its way in: its AddNode accepted, waiting for its commit answer.
  struct Join {
    core::IpAddress ip;
    NodeId leader;  // the node that accepted it
    tarvo::cluster::commands::NewNode answer;
  };

  std::size_t slot(NodeId id) const { return slots_.at(id.value); }
  SimNode& member(NodeId id) { return nodes_[slot(id)]; }
  void add_node(SimNode node);
  void deliver(SimNode& node, std::span<const rpc::Message> batch);
  // Runs a write command on `node`, sends its entry and keeps its commit answer; false when the
  // write was refused.
  template <class Answer>
  bool write(SimNode& node, tarvo::cluster::commands::Command command,
             tarvo::cluster::commands::ReplyReceiver<Answer>& reply,
             tarvo::cluster::commands::CommitReceiver commit, Answer* accepted = nullptr);
  void leader_ready_writes();
  void cluster_write(SimNode& leader);
  void join(SimNode& leader, core::IpAddress ip);
  void finish_joins();
  void answer_commits();
  void trace_changes(const SimNode& node, Term term_before, NodeId leader_before,
                     LogIndex held_before, std::span<const rpc::Message> batch);

  SimSetup setup_;
  Membership members_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> announce_;
  Clock clock_;
  Bus bus_;
  FaultPlan plan_;
  InvariantChecker checker_;
  std::vector<SimNode> nodes_;
  std::vector<std::size_t> slots_;                     // by node id: the node's place below
  std::vector<SimHealthCheck> health_checks_;          // by place
  std::vector<std::vector<log_buffer::Log>> applied_;  // by place
  Random probes_;
  Random phases_;
  Random workload_;
  Time next_write_;
  std::vector<std::string> trace_;
  std::vector<Write> writes_;  // not yet answered, in push order
  std::vector<CommitAnswer> answers_;
  Millis longest_wait_{0};
  std::vector<Join> joins_;
  std::size_t answers_joined_ = 0;  // the answers finish_joins has looked at
  NodeSet joined_;        // the members that joined during the run
  NodeSet hello_to_;      // the nodes whose next delivery carries a hello
  std::uint64_t next_ip_ = 1;
};

}  // namespace tarvo::state::sim
