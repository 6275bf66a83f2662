#pragma once
// The run loop's parts that need no whole node: the decision per event and per database-down
// judgement, and the loop over the event queue and the database-down signal with its effects on
// the world behind an interface. run_node (init.hpp) wires it to the local server, the peer
// client, the marker file and the process exit.
//
// Each event is passed on to the HTTP API's event ring and to the health check, applied to the
// map copy, and only then acted on. The loop handles one thing at a time: while an action runs,
// events wait in their queue and the signals wait too.
//
// A failed re-pointing does not end the node while the cluster may still elect a leader it can
// follow: the server is brought back as it was, the node stays a voter, and it follows the next
// ready leader, or the same one again after a delay. Only a leader that the cluster hears, at
// which the re-pointing keeps failing, ends the process: its restart joins again, and joining
// repairs the data from that leader (a rewind or a new copy).

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/ring.hpp"
#include "korvane/zeb/error.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::init {

using tarvo::cluster::events::Event;
using tarvo::cluster_map::ClusterMap;

// What an event asks of the run loop once the map copy holds it.
enum class EventAction {
  Nothing,
  Finish,       // this node was stopped or removed: the loop ends with success
  WriteMarker,  // the cluster holds at least two nodes
  Promote,      // this node was elected: promote the local server, then confirm the leader ready
  Follow,       // another node is the ready leader: re-point the local server at the map's leader
  // Another node is the ready leader while the map copy still names this node, or no node of
  // its own: ask the cluster task who leads now, and follow that node unless it is this one or
  // not in the map copy.
  AskLeader,
  // This node leads and has accepted a change of leader: its server refuses writes from now on,
  // so that none is acknowledged that the new leader's server lacks once it is promoted.
  RefuseWrites,
};

// `map` is the map copy after the event was applied to it; `own` is this node.
EventAction decide(const Event& event, const ClusterMap& map, tarvo::NodeId own);

// What the judgement that the local server is down asks of the run loop.
enum class DownAction {
  Ignore,          // this node leads: the leader keeps running without its probe
  ReportAndExit,   // tell the map's leader, then end the process
  ExitUnreported,  // no leader with an API port to tell (an election runs): end the process
};

DownAction decide_down(const ClusterMap& map, tarvo::NodeId own);

// What a failed re-pointing asks of the run loop.
enum class FollowFailureAction {
  // Bring the local server back as it was and stay a voter: follow the next ready leader, or
  // this one again after the retry delay while it stays the leader.
  Wait,
  // End the process (status 255): its restart's joining repairs the data from the leader.
  Exit,
};

// The failed re-pointings in a row at one leader that the cluster hears after which the process
// ends.
inline constexpr unsigned kFollowAttempts = 3;
inline constexpr core::Duration kFollowRetryDelay = core::Duration::seconds(10);

// `failures`: the failed re-pointings in a row at the map's leader, the last one included;
// `leader_missed`: the cluster task hears nothing from that leader (NodesMissed, not found
// since).
FollowFailureAction decide_follow_failure(unsigned failures, bool leader_missed);

// What the run loop is told besides the cluster's events.
enum class Signal {
  DatabaseDown,  // the probe judged the local server down; sent once, the probe then ends
  FollowAgain,   // the delay after a failed re-pointing has passed
};

// The run loop's effects outside its queues and the controller.
class RunEffects {
 public:
  virtual ~RunEffects() = default;

  // Writes the marker file; a failure is logged by it and changes nothing.
  virtual void cluster_initialized() = 0;
  // Makes the local server the primary.
  virtual boost::asio::awaitable<std::expected<void, korvane::zeb::PromoteError>> promote() = 0;
  // Makes the local server refuse writes while this node hands its leadership away. When this
  // node still leads `limit` later, the change did not happen: the server takes writes again.
  virtual boost::asio::awaitable<std::expected<void, core::Cause>> refuse_writes(
      core::Duration limit) = 0;
  // Re-points the local server at the leader of `map`.
  virtual boost::asio::awaitable<std::expected<void, korvane::zeb::Error>> follow(
      const ClusterMap& map) = 0;
  // Brings the local server back as it was after a failed re-pointing: a standby runs again, a
  // former primary stays stopped.
  virtual boost::asio::awaitable<std::expected<void, korvane::zeb::Error>> resume_standby() = 0;
  // Reports this node's database down to the leader; the error says why the report failed.
  virtual boost::asio::awaitable<std::expected<void, core::Cause>> report_down(
      tarvo::NodeId own) = 0;
};

// How the run loop ended.
enum class Ending {
  NodeStopped,  // a NodeStopped event
  QueueEnded,   // the cluster task is gone
  Fatal,        // a promotion failed, a re-pointing kept failing (FollowFailureAction::Exit), or
                // the local server is down on a follower; the record is written and the process
                // must end with status 255
};

struct RunLoop {
  core::ring::Sender<Event> api_events;
  core::channel::UnboundedSender<Event> health_events;
  tarvo::cluster::controller::ClusterCtl ctl;
  core::channel::UnboundedReceiver<Event> events;
  core::channel::UnboundedReceiver<Signal> signals;
  core::channel::UnboundedSender<Signal> signal;  // the loop's own, for FollowAgain
  ClusterMap& map;  // the map copy: the peer client's
  tarvo::NodeId own;
  core::Duration follow_retry = kFollowRetryDelay;
};

// Runs on the caller's executor until one of the endings above. Writes the records of the
// failures that end the process (target "korvane::init").
boost::asio::awaitable<Ending> run_loop(RunLoop loop, RunEffects& effects);

}  // namespace korvane::init
