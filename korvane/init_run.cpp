#include "korvane/init_run.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace korvane::init {
namespace {

constexpr std::string_view kTarget = "korvane::init";

// What the loop knows besides the map copy: the nodes that the cluster task misses, and the
// re-pointing that failed last, while it waits to be tried again.
struct Following {
  struct Retry {
    tarvo::NodeId leader;
    unsigned failures = 0;
    std::chrono::steady_clock::time_point due;
  };
  tarvo::NodeSet missed;
  std::optional<Retry> retry;
};

// Sends FollowAgain once `delay` has passed.
boost::asio::awaitable<void> signal_after(core::Duration delay,
                                          core::channel::UnboundedSender<Signal> signal) {
  boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay.to_chrono());
  co_await wait.async_wait(boost::asio::use_awaitable);
  signal.send(Signal::FollowAgain);
}

// Makes the retry due after the loop's delay, and has the loop told then.
boost::asio::awaitable<void> arm(RunLoop& loop, Following::Retry& retry) {
  retry.due = std::chrono::steady_clock::now() + loop.follow_retry.to_chrono();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        signal_after(loop.follow_retry, loop.signal), boost::asio::detached);
}

// Re-points the local server at the map copy's leader.
boost::asio::awaitable<std::optional<Ending>> follow(RunLoop& loop, RunEffects& effects,
                                                     Following& following) {
  const tarvo::NodeId leader = loop.map.leader;
  KLOG_INFO(kTarget, "following leader@{}", leader.value);
  auto followed = co_await effects.follow(loop.map);
  if (followed) {
    following.retry.reset();
    co_return std::nullopt;
  }
  KLOG_ERROR(kTarget, "{}",
             core::chain_text("cannot switch database to follower", &followed.error()));
  const unsigned failures =
      following.retry && following.retry->leader == leader ? following.retry->failures + 1 : 1;
  if (decide_follow_failure(failures, following.missed.contains(leader)) ==
      FollowFailureAction::Exit) {
    KLOG_ERROR(kTarget, "the re-pointing at leader@{}, which the cluster hears, failed {} times "
               "in a row: exiting, the restart joins the cluster again", leader.value, failures);
    co_return Ending::Fatal;
  }
  if (auto resumed = co_await effects.resume_standby(); !resumed)
    KLOG_ERROR(kTarget, "{}", core::chain_text("cannot bring the local server back as it was",
                                               &resumed.error()));
  following.retry = Following::Retry{leader, failures, {}};
  co_await arm(loop, *following.retry);
  KLOG_WARN(kTarget, "waiting for a ready leader: the re-pointing at leader@{} is tried again in "
            "{} while it leads", leader.value, loop.follow_retry);
  co_return std::nullopt;
}

// Tries the failed re-pointing again once its delay has passed, while its leader leads. A leader
// that the cluster misses is not tried (a rewind from a vanished host may take minutes to fail):
// the wait goes on for the next election.
boost::asio::awaitable<std::optional<Ending>> follow_again(RunLoop& loop, RunEffects& effects,
                                                           Following& following) {
  // A signal of an earlier failure's delay.
  if (!following.retry || std::chrono::steady_clock::now() < following.retry->due)
    co_return std::nullopt;
  const tarvo::NodeId leader = following.retry->leader;
  if (loop.map.leader != leader || !loop.map.nodes.contains(leader)) {
    KLOG_INFO(kTarget, "not following leader@{} again: the cluster names leader@{}",
              leader.value, loop.map.leader.value);
    following.retry.reset();
    co_return std::nullopt;
  }
  if (following.missed.contains(leader)) {
    KLOG_WARN(kTarget, "waiting for a new leader: leader@{} is not heard, its re-pointing is "
              "tried again in {}", leader.value, loop.follow_retry);
    co_await arm(loop, *following.retry);
    co_return std::nullopt;
  }
  co_return co_await follow(loop, effects, following);
}

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Has the local server refuse writes while this node hands its leadership away. A failure is
// logged: the change goes on as it would without the refusal.
boost::asio::awaitable<void> refuse_writes(RunLoop& loop, RunEffects& effects) {
  // The change times out after set-leader-timeout once applied; twice that leaves room for the
  // wait for the target to hold it and for the election that follows a timeout (with the
  // default when the live settings cannot be read).
  const auto config = (co_await loop.ctl.get_config()).value_or(tarvo::state::config::Config{});
  const std::uint64_t timeout = config.set_leader_timeout.as_millis();
  const auto limit =
      core::Duration::millis(std::min(timeout, std::numeric_limits<std::uint64_t>::max() / 2) * 2);
  KLOG_INFO(kTarget, "handing the leadership away: the local server refuses writes");
  if (auto refused = co_await effects.refuse_writes(limit); !refused)
    KLOG_WARN(kTarget, "{}", core::chain_text("cannot make the local server refuse writes",
                                              refused.error().get()));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Acts on one event; an ending when the loop is over.
boost::asio::awaitable<std::optional<Ending>> act(EventAction action, RunLoop& loop,
                                                  RunEffects& effects, Following& following) {
  switch (action) {
    case EventAction::Nothing:
      break;
    case EventAction::Finish:
      co_return Ending::NodeStopped;
    case EventAction::WriteMarker:
      effects.cluster_initialized();
      break;
    case EventAction::Promote: {
      KLOG_INFO(kTarget, "node@{} elected leader: promoting the local server", loop.own.value);
      auto promoted = co_await effects.promote();
      if (!promoted) {
        KLOG_ERROR(kTarget, "{}", core::chain_text(promoted.error()));
        co_return Ending::Fatal;
      }
      KLOG_INFO(kTarget, "waiting for the commit of leader@{} ready", loop.own.value);
      auto ready = co_await loop.ctl.leader_ready(loop.own);
      if (!ready) {
        KLOG_ERROR(kTarget, "{}", core::chain_text("cannot set leader ready", &ready.error()));
        co_return Ending::Fatal;
      }
      break;
    }
    case EventAction::AskLeader: {
      auto current = co_await loop.ctl.get_map();
      if (!current) {
        KLOG_WARN(kTarget, "cannot read the cluster map: {}", core::chain_text(current.error()));
        break;
      }
      const tarvo::NodeId leader = current->second.leader;
      if (leader == loop.own || !loop.map.nodes.contains(leader)) {
        KLOG_INFO(kTarget, "not following: the cluster names leader@{}", leader.value);
        break;
      }
      loop.map.leader = leader;
      co_return co_await follow(loop, effects, following);
    }
    case EventAction::Follow:
      co_return co_await follow(loop, effects, following);
    case EventAction::RefuseWrites:
      co_await refuse_writes(loop, effects);
      break;
  }
  co_return std::nullopt;
}

// Acts on the judgement that the local server is down; an ending when the loop is over.
boost::asio::awaitable<std::optional<Ending>> database_down(RunLoop& loop, RunEffects& effects) {
  const DownAction action = decide_down(loop.map, loop.own);
  if (action == DownAction::Ignore) {
    KLOG_WARN(kTarget, "ZEB server seems to be down on the leader: ignored, no longer probed");
    co_return std::nullopt;
  }
  if (action == DownAction::ReportAndExit) {
    auto reported = co_await effects.report_down(loop.own);
    if (!reported)
      KLOG_ERROR(kTarget, "{}", core::chain_text(*reported.error()));
  }
  KLOG_ERROR(kTarget, "ZEB server seems to be down, exiting...");
  co_return Ending::Fatal;
}

}  // namespace

EventAction decide(const Event& event, const ClusterMap& map, tarvo::NodeId own) {
  using E = Event;
  return event.visit(core::Overloaded{
      [](const E::NodeStopped&) { return EventAction::Finish; },
      [&](const E::NodeAdded&) {
        return map.nodes.size() >= 2 ? EventAction::WriteMarker : EventAction::Nothing;
      },
      [&](const E::ZebReady&) {
        return map.nodes.size() >= 2 ? EventAction::WriteMarker : EventAction::Nothing;
      },
      [&](const E::LeaderElected& elected) {
        return elected.id == own ? EventAction::Promote : EventAction::Nothing;
      },
      // Only the node that accepts writes appends entries, and publishes them as it does.
      [&](const E::NewLog& appended) {
        return appended.log.payload.get_if<tarvo::logs::ClusterLog::SetLeader>() != nullptr &&
                       map.leader == own
                   ? EventAction::RefuseWrites
                   : EventAction::Nothing;
      },
      // The target is the map's leader, not the node the event names. When the map names this
      // node or no node of the map, it is stale or the event is: a leader that handed over its
      // leadership learns of the new leader's election only after applying its LeaderReady; a
      // node that learns of a new leader and applies its LeaderReady in one delivery of the
      // cluster task (a cut-off node catching up) gets the LeaderReady before the
      // LeaderElected, while its map still has no leader from the ElectionStarted; and a
      // LeaderReady entry of an older term can be applied after this node's own election. The
      // cluster task knows which.
      [&](const E::LeaderReady& ready) {
        if (ready.id == own)
          return EventAction::Nothing;
        if (map.leader == own || !map.nodes.contains(map.leader))
          return EventAction::AskLeader;
        return EventAction::Follow;
      },
      [](const auto&) { return EventAction::Nothing; },
  });
}

FollowFailureAction decide_follow_failure(unsigned failures, bool leader_missed) {
  // A missed leader is replaced by the next election, which the failed node may win or vote
  // in; ending would leave it a joining member that only a leader answers.
  if (leader_missed || failures < kFollowAttempts)
    return FollowFailureAction::Wait;
  return FollowFailureAction::Exit;
}

DownAction decide_down(const ClusterMap& map, tarvo::NodeId own) {
  if (map.leader == own)
    return DownAction::Ignore;
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end() || !leader->second.api_port)
    return DownAction::ExitUnreported;
  return DownAction::ReportAndExit;
}

namespace {

// Keeps the set of the nodes that the cluster task misses.
void note_missed(const Event& event, tarvo::NodeSet& missed) {
  if (const auto* gone = event.get_if<Event::NodesMissed>())
    missed = missed.union_with(gone->set);
  else if (const auto* found = event.get_if<Event::NodesFound>())
    missed = missed.difference(found->set);
}

}  // namespace

boost::asio::awaitable<Ending> run_loop(RunLoop loop, RunEffects& effects) {
  core::channel::EndAsItem events(loop.events);
  Following following;
  for (;;) {
    auto selected = co_await core::channel::select(loop.signals, events);
    if (selected.both_ended())
      co_return Ending::QueueEnded;
    std::optional<Ending> ending;
    if (selected.value.index() == 1) {
      if (std::get<1>(selected.value) == Signal::DatabaseDown)
        ending = co_await database_down(loop, effects);
      else
        ending = co_await follow_again(loop, effects, following);
    } else {
      auto& event = std::get<2>(selected.value);
      if (!event)
        co_return Ending::QueueEnded;
      loop.api_events.send(*event);
      loop.health_events.send(*event);
      loop.map.apply_event(*event);
      note_missed(*event, following.missed);
      ending = co_await act(decide(*event, loop.map, loop.own), loop, effects, following);
    }
    if (ending)
      co_return *ending;
  }
}

}  // namespace korvane::init
