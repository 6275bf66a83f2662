/*
 * Tests that a snapshot stops matching after any change that the read routes answer, and that a
 * fresh snapshot then matches again. They also check that the map takes each node's status from
 * the node table, and that the channel's reader waits for the first snapshot and ends with
 * NodeStopped once the publisher is gone. The tests run Reader::latest on a local io_context and
 * poll the resulting future with a zero wait.
 */
#include "tarvo/cluster/snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "core/json.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace tarvo::cluster::snapshot {
namespace {

namespace asio = boost::asio;
using state::node::NodeState;

struct Fixture {
  // A founded cluster with default settings, paired with the founder-only map below, gives each
  // case one matching state and map to start from.
  NodeState state = NodeState::new_cluster(state::config::Config{}, state::Time{});
  cluster_map::Nodes nodes =
      cluster_map::ClusterMap::new_cluster(core::IpAddress({10, 0, 0, 1}), 5432, 3000).nodes;
};

TEST(Snapshot, ShowsTheStateUntilAnythingThatTheReadsAnswerChanges) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
  };
  // Each case changes exactly one thing that a read answers: the term, the log, a status record,
  // or a member of the map.
  const Case cases[] = {
      {"the term", [](Fixture& f) { f.state.raise_term(Term{9}); }},
      {"a log entry appended",
       [](Fixture& f) { ASSERT_TRUE(f.state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}})); }},
      {"a status record",
       [](Fixture& f) {
         // TestPeer reaches the node table, so this changes the status record that status_of
         // returns for node 1 while leaving the map untouched.
         state::node::TestPeer(f.state).testing_cluster().node(NodeId{1})->node.missing_zeb =
             NodeSet{NodeId{1}};
       }},
      {"a map node's ports", [](Fixture& f) { f.nodes.begin()->second.api_port = 3001; }},
      {"a map node added",
       [](Fixture& f) {
         // The copy takes node 1's address; the id is then set to 2 so the key still equals the
         // id, as Nodes requires.
         f.nodes[NodeId{2}] = f.nodes.begin()->second;
         f.nodes[NodeId{2}].id = NodeId{2};
       }},
      {"a map node removed", [](Fixture& f) { f.nodes.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A snapshot must show the state it was made from before the change is applied, or the false
    // result after the change would prove nothing.
    const auto snapshot = Snapshot::of(f.state, f.nodes);
    EXPECT_TRUE(snapshot.shows(f.state, f.nodes));
    c.change(f);
    EXPECT_FALSE(snapshot.shows(f.state, f.nodes));
    // A fresh snapshot shows the change, in its JSON forms too.
    const auto changed = Snapshot::of(f.state, f.nodes);
    EXPECT_TRUE(changed.shows(f.state, f.nodes));
    // The JSON forms are compared with a fresh encoding, so stale strings left from before the
    // change would fail here.
    EXPECT_EQ(changed.map_json, core::json::to_string(changed.map));
    EXPECT_EQ(changed.info_json, core::json::to_string(changed.info));
  }
}

TEST(Snapshot, MapHasTheLeaderAndTheCurrentStatusOfEveryNode) {
  Fixture f;
  Node status;
  status.id = NodeId{1};
  status.commit_index = LogIndex{4};
  status.missing_zeb = NodeSet{NodeId{1}};
  // Only the node table's record changes; the map's copy of node 1 keeps its founding info, so a
  // match proves where the info came from.
  state::node::TestPeer(f.state).testing_cluster().node(NodeId{1})->node = status;
  const auto snapshot = Snapshot::of(f.state, f.nodes);
  // The test expects node 1 to be both this node and the leader of the founded cluster.
  EXPECT_EQ(snapshot.own_id, NodeId{1});
  EXPECT_EQ(snapshot.map.leader, NodeId{1});
  ASSERT_NE(snapshot.leader(), nullptr);
  EXPECT_EQ(snapshot.leader()->info, status);  // the node table's record, not the map's
  EXPECT_EQ(snapshot.leader_json, core::json::to_string(*snapshot.leader()));
  EXPECT_EQ(snapshot.config_json, core::json::to_string(f.state.config()));
  EXPECT_EQ(snapshot.info, cluster_info(f.state));

  // A map without its leader has no leader's address to answer with.
  f.nodes.clear();
  const auto without = Snapshot::of(f.state, f.nodes);
  EXPECT_EQ(without.leader(), nullptr);
  EXPECT_FALSE(without.leader_json);
}

// Runs `reader.latest()` on `io` for at most `limit` of its turns.
std::optional<std::expected<std::shared_ptr<const Snapshot>, internal::Error>> read(
    asio::io_context& io, const Reader& reader, std::chrono::milliseconds limit) {
  // use_future makes the coroutine's result a std::future, which the caller can poll without
  // blocking.
  auto done = asio::co_spawn(io, reader.latest(), asio::use_future);
  // run_for leaves the context stopped once its time runs out, so each read restarts it first.
  io.restart();
  io.run_for(limit);
  // A zero wait only polls, so a read still pending after `limit` gives nullopt instead of
  // blocking the test.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return std::nullopt;
  return done.get();
}

TEST(Snapshot, ReaderWaitsForTheFirstAndFailsOnceThePublisherIsGone) {
  asio::io_context io;
  Fixture f;
  std::optional<Publisher> publisher;
  auto [sender, reader] = channel();
  publisher.emplace(std::move(sender));

  // Nothing published yet: the read waits, and takes the first snapshot when it comes.
  auto done = asio::co_spawn(io, reader.latest(), asio::use_future);
  // Nothing has been published, so the read must still be pending after 50 ms.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  publisher->publish(f.state, f.nodes);
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto first = done.get();
  ASSERT_TRUE(first);

  // An unchanged state publishes nothing new; a change does.
  publisher->publish(f.state, f.nodes);
  auto same = read(io, reader, std::chrono::milliseconds(200));
  ASSERT_TRUE(same && *same);
  // The shared pointers compare equal only when they point to the same snapshot, which shows the
  // second publish sent nothing.
  EXPECT_EQ(**same, *first);
  f.state.raise_term(Term{3});
  publisher->publish(f.state, f.nodes);
  auto next = read(io, reader, std::chrono::milliseconds(200));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((**next)->info.term, Term{3});

  // Moved, the publisher still publishes; dropped, every read is NodeStopped.
  Publisher moved(std::move(*publisher));
  publisher.reset();
  // The moved-to publisher still holds the sender, so the reader gets a snapshot rather than
  // NodeStopped.
  EXPECT_TRUE(read(io, reader, std::chrono::milliseconds(200)).value().has_value());
  { auto dropped = std::move(moved); }
  // A reader whose publisher was dropped and a reader made by ended() must both fail in the same
  // way.
  for (const Reader& ended : {reader, Reader::ended()}) {
    auto after = read(io, ended, std::chrono::milliseconds(200));
    ASSERT_TRUE(after);
    ASSERT_FALSE(*after);
    EXPECT_TRUE(after->error().is<internal::Error::NodeStopped>());
  }
}

}  // namespace
}  // namespace tarvo::cluster::snapshot
