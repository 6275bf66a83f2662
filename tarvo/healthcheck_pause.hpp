#pragma once
// When a due pass of the database health check runs (tarvo/healthcheck.hpp). The rule has no
// clock and no lock of its own, so that the simulation of the protocol runs the daemon's rule
// itself: the daemon keeps one under a lock and passes the steady clock's reading.
//
// From an ElectionStarted event until the next LeaderElected, due passes are skipped, and the
// report in force when the election began stays in force while the voters pick their
// candidates; but for one interval at most. A pause begins with the first ElectionStarted after
// the last pass that ran and ends one interval later, whatever leaders were elected and
// elections started meanwhile; the pass it skipped last runs then (unless the next tick comes
// first). Otherwise the marks that a pass left just before an election could never be cleared
// while elections follow each other (a network that lost packets for a while fails the probes
// of the other nodes' databases): each voter then trusts only its own database and votes for
// itself, or a leader marked by its own stale report resigns as soon as it is elected, and the
// terms go on for good.

#include <optional>

#include "core/duration.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::healthcheck {

class ElectionPause {
 public:
  void election_started(state::Time now) {
    electing_ = true;
    if (!since_)
      since_ = now;
  }
  void leader_elected() { electing_ = false; }
  // A pass runs: the next ElectionStarted begins a new pause.
  void pass_ran() { since_.reset(); }

  // Whether a pass that falls due at `now` runs.
  bool pass_runs(state::Time now, core::Duration interval) const {
    return !electing_ || !since_ || state::has_passed(*since_, interval, now);
  }
  // When a pass skipped at `now` runs, unless the next tick comes first.
  state::Time skipped_pass_runs(state::Time now, core::Duration interval) const {
    if (!since_)
      return now;
    return *since_ + std::chrono::ceil<std::chrono::milliseconds>(interval.to_chrono());
  }
  // Whether an election runs, as far as the events told.
  bool electing() const { return electing_; }

 private:
  bool electing_ = false;
  std::optional<state::Time> since_;  // when the running pause began
};

}  // namespace tarvo::healthcheck
