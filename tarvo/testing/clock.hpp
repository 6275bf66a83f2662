#pragma once
// Simulated time: a clock that moves in fixed steps, and each node's transport tick.
//
// Nothing in the simulation reads a real clock. Beside the monotonic time the clock keeps a wall
// clock, which moves with it and which a run may step like NTP would. A node ticks every `tick_period` from its own
// first tick, as its transport's periodic timer would; nodes start at different moments, so their
// ticks are spread over the period instead of landing on one step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

using Millis = std::chrono::milliseconds;

// The transport tick of a node running `config`; 0 when it gives none.
inline Millis tick_period(const config::Config& config) {
  const auto period = config.tick_period();
  return Millis{static_cast<Millis::rep>(period ? period->as_millis() : 0)};
}

class Clock {
 public:
  // `tick_period` must be a whole number of steps.
  Clock(Time start, Millis step, Millis tick_period)
      : now_(start), wall_(start.time_since_epoch()), step_(step), tick_period_(tick_period) {
    if (step.count() <= 0 || tick_period.count() <= 0 || tick_period % step != Millis{0})
      throw std::invalid_argument("the tick period must be a whole number of steps");
  }

  Time now() const { return now_; }
  WallTime wall() const { return wall_; }
  Now reading() const { return {.time = now_, .wall = wall_}; }
  // Steps the wall clock alone, forwards or back.
  void step_wall(Millis by) { wall_ += by; }
  Millis step() const { return step_; }
  Millis tick_period() const { return tick_period_; }

  void advance() {
    now_ += step_;
    wall_ += step_;
    for (auto& next : next_tick_)
      if (next && *next < now_)
        *next += tick_period_;
  }

  // `node` ticks first at now + `first` (rounded down to a step) and every period after that.
  void start_ticking(NodeId node, Millis first) {
    if (node.value >= next_tick_.size())
      next_tick_.resize(node.value + 1);
    next_tick_[node.value] = now_ + first - first % step_;
  }

  // Whether `node` ticks at the current step.
  bool ticks(NodeId node) const {
    return node.value < next_tick_.size() && next_tick_[node.value] == now_;
  }

 private:
  Time now_;
  WallTime wall_;
  Millis step_;
  Millis tick_period_;
  std::vector<std::optional<Time>> next_tick_;  // by node id
};

}  // namespace tarvo::state::sim
