#pragma once
// The node state's own invariants, checked against each state and against the state checked
// before it:
//   - the term never falls, nor the applied index;
//   - the leader of a term is set at most once: a term's leader changes only to none;
//   - nothing is applied beyond the last held entry, but while entries that the leader replaced
//     wait to be applied again;
//   - the held entries' indexes are consecutive, and their terms never fall and never pass the
//     current term.
// A leader may be a listener: an applied ZebDown of its own id makes it one.
// Every broken invariant is counted, not only the first.

#include <cstddef>
#include <string>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/state/log_buffer.hpp"

namespace tarvo::state::node {

// What the invariants read of one node state.
struct NodeFacts {
  NodeId id;
  Term term;
  LogIndex applied;  // the applied index
  LogIndex held;     // the index of the last held entry
  bool reapplying;   // applied entries were replaced and wait to be applied again
  NodeId leader;     // 0: none
  const log_buffer::LogBuffer* logs;  // never null
};

class NodeInvariants {
 public:
  // Takes `facts` as the state before the first check, without checking them.
  void start(const NodeFacts& facts);
  // The invariants that `facts` break, each counted.
  std::vector<std::string> check(const NodeFacts& facts);
  // Counted over every check.
  std::size_t failures() const { return failures_; }

 private:
  bool started_ = false;
  Term term_{};
  LogIndex applied_{};
  NodeId leader_{};  // the leader of term_ once set
  std::size_t failures_ = 0;
};

}  // namespace tarvo::state::node
