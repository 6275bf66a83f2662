#pragma once
// Debug builds check the node state's invariants (invariants.hpp) on leaving every operation
// that changes the state, against the state that the previous check saw. Broken invariants are
// logged, every one, and the process aborts, so that a debug build of the daemon stops where the
// state first went wrong rather than replicating it.

#include <cstdlib>

#include "core/log.hpp"
#include "tarvo/state/log_context.hpp"
#include "tarvo/state/node.hpp"

namespace tarvo::state::node {

#ifdef NDEBUG

class InvariantCheck {
 public:
  explicit InvariantCheck(NodeState&) {}
};

#else

class InvariantCheck {
 public:
  explicit InvariantCheck(NodeState& state) : state_(state) {}
  InvariantCheck(const InvariantCheck&) = delete;
  InvariantCheck& operator=(const InvariantCheck&) = delete;

  ~InvariantCheck() {
    const auto broken = state_.invariants_.check(state_.facts());
    for (const auto& what : broken)
      KLOG_TO(*state_.log_, core::log::Level::Error, "tarvo::state::node",
              "node@{} state invariant broken: {}", state_.id(), what);
    if (!broken.empty())
      std::abort();
  }

 private:
  NodeState& state_;
};

#endif

}  // namespace tarvo::state::node
