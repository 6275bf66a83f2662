#pragma once
// The simulation's only source of randomness. Every run derives all its choices from one seed,
// so a seed names a run exactly: the same seed gives the same events, message for message.
//
// Each concern (fault plan, delays, loss, tick phases) draws from its own stream, derived from
// the run's seed and a stream number, so that a change in how one of them draws does not shift
// the choices of the others.

#include <cstdint>
#include <random>

namespace tarvo::state::sim {

class Random {
 public:
  // Stream `stream` of the run with this seed.
  Random(std::uint64_t seed, std::uint64_t stream) : engine_(mix(seed ^ mix(stream + 1))) {}

  // Uniform in [low, high]; `low` <= `high`.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t span = high - low + 1;
    if (span == 0)  // the full 64-bit range
      return engine_();
    // Rejection keeps the draw unbiased: refuse the top partial copy of [0, span).
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t draw;
    do {
      draw = engine_();
    } while (draw >= limit);
    return low + draw % span;
  }

  // True with probability `p` (0 never, 1 always).
  bool chance(double p) {
    if (p <= 0)
      return false;
    // 53 random bits give a uniform double in [0, 1).
    return static_cast<double>(engine_() >> 11) * 0x1p-53 < p;
  }

 private:
  // splitmix64's finaliser: spreads nearby seeds over the whole state space.
  static constexpr std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
  }

  std::mt19937_64 engine_;
};

}  // namespace tarvo::state::sim
