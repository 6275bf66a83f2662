#include "korvane/init_run.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace korvane::init {
namespace {

constexpr std::string_view kTarget = "korvane::init";

// The event queue as a source of select whose end is an item of its own (nullopt): select
// passes over a source that has ended and would wait for the other one alone, but the end of
// the event queue must end the loop even while the probe stays silent.
class EventSource {
 public:
  explicit EventSource(core::channel::UnboundedReceiver<Event>& events) : events_(events) {}

  bool ended() const { return end_taken_; }

 private:
  friend struct core::detail::Access;

  core::detail::Polled<std::optional<Event>> poll() {
    core::detail::Polled<std::optional<Event>> out;
    if (end_taken_) {
      out.ended = true;
    } else if (auto event = events_.try_recv()) {
      out.item.emplace(std::move(*event));
    } else if (events_.ended()) {
      end_taken_ = true;
      out.item.emplace(std::nullopt);
    }
    return out;
  }
  core::detail::Readiness readiness() const { return core::detail::Access::readiness(events_); }

  core::channel::UnboundedReceiver<Event>& events_;
  bool end_taken_ = false;
};

// Re-points the local server at the map copy's leader.
boost::asio::awaitable<std::optional<Ending>> follow(RunLoop& loop, RunEffects& effects) {
  KLOG_INFO(kTarget, "following leader@{}", loop.map.leader.value);
  auto followed = co_await effects.follow(loop.map);
  if (!followed) {
    KLOG_ERROR(kTarget, "{}",
               core::chain_text("cannot switch database to follower", &followed.error()));
    co_return Ending::Fatal;
  }
  co_return std::nullopt;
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
                                                  RunEffects& effects) {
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
      co_return co_await follow(loop, effects);
    }
    case EventAction::Follow:
      co_return co_await follow(loop, effects);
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

DownAction decide_down(const ClusterMap& map, tarvo::NodeId own) {
  if (map.leader == own)
    return DownAction::Ignore;
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end() || !leader->second.api_port)
    return DownAction::ExitUnreported;
  return DownAction::ReportAndExit;
}

boost::asio::awaitable<Ending> run_loop(RunLoop loop, RunEffects& effects) {
  EventSource events(loop.events);
  for (;;) {
    auto selected = co_await core::channel::select(loop.database_down, events);
    if (selected.both_ended())
      co_return Ending::QueueEnded;
    std::optional<Ending> ending;
    if (selected.value.index() == 1) {
      ending = co_await database_down(loop, effects);
    } else {
      auto& event = std::get<2>(selected.value);
      if (!event)
        co_return Ending::QueueEnded;
      loop.api_events.send(*event);
      loop.health_events.send(*event);
      loop.map.apply_event(*event);
      ending = co_await act(decide(*event, loop.map, loop.own), loop, effects);
    }
    if (ending)
      co_return *ending;
  }
}

}  // namespace korvane::init
