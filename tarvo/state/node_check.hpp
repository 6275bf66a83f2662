#pragma once
// The node state's own invariants, checked in debug builds on leaving every operation that
// changes the state: the term and the applied index never fall, and the held entries' indexes
// are consecutive. A broken invariant is logged and the process aborts, so that a debug build of
// the daemon stops where the state first went wrong rather than replicating it.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "tarvo/state/node.hpp"

namespace tarvo::state::node {

#ifdef NDEBUG

class InvariantCheck {
 public:
  explicit InvariantCheck(const NodeState&) {}
};

#else

class InvariantCheck {
 public:
  explicit InvariantCheck(const NodeState& state)
      : state_(state), term_(state.term()), applied_(state.applied_index()) {}
  InvariantCheck(const InvariantCheck&) = delete;
  InvariantCheck& operator=(const InvariantCheck&) = delete;

  ~InvariantCheck() {
    if (state_.term() < term_)
      broken(fmt::format("term fell from {} to {}", term_, state_.term()));
    if (state_.applied_index() < applied_)
      broken(fmt::format("applied index fell from {} to {}", applied_, state_.applied_index()));
    const auto& logs = state_.logs();
    LogIndex expected = logs.minimum_index();
    for (const auto& held : logs) {
      if (held.log.index != expected)
        broken(fmt::format("held log#{} where log#{} belongs", held.log.index, expected));
      expected = held.log.index + 1;
    }
  }

 private:
  [[noreturn]] void broken(const std::string& what) const {
    KLOG_ERROR("tarvo::state::node", "node@{} state invariant broken: {}", state_.id(), what);
    std::abort();
  }

  const NodeState& state_;
  Term term_;
  LogIndex applied_;
};

#endif

}  // namespace tarvo::state::node
