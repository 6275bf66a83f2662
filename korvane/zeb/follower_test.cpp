// A joining node's preparation of a real server, against the server of a founding node on a
// second testbed host. tests/system/test_zeb_start_up.py runs each test on its host, in order:
//
//   FoundTheLeader               on host a: the founding node's primary
//   JoinAsAddedNode              on host b, peer a: base backup, standby, replication-lag wait
//   RejoinAsMemberKeepsItsData   on host b, peer a: a cleanly stopped standby is not rewound
//   RejoinAfterACrashIsRewound   on host b, peer a: a crashed primary is rewound and follows
//   RejoinAfterACleanStopIsRewound on host b, peer a: a cleanly stopped primary is rewound
//   RejoinWhileItsStandbyRuns    on host b, peer a: a standby left running by its daemon's end is
//                                stopped and keeps its data
//   RejoinWhileItsServerRuns     on host b, peer a: a primary left running by its daemon's end is
//                                stopped, rewound and follows
//   FollowingItsOwnLeaderKeepsTheServer on host b, peer a: re-pointing at the leader it already
//                                streams from leaves the server running
//   RejoinPointedElsewhereIsPointedAtTheLeader on host b, peer a: a standby that kept its data but
//                                names a vanished leader is pointed at the leader and rewound
//   DivergeOnANewTimeline        on host b: the standby promoted, writing on its new timeline
//   PromoteTheLeaderOntoTheSameTimeline on host a: the leader's server promoted onto the same
//                                timeline number with its own history
//   RejoinAfterAForkOnTheSameTimelineCopiesAgain on host b, peer a: a primary of the leader's
//                                timeline is copied again before it starts, not rewound
//
// Each test states what it expects to find and leaves its server running.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/log.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "korvane/zeb/testing/testbed.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::run_main;
using testing::Testbed;
using namespace std::chrono_literals;

bool has(const std::vector<std::string>& messages, std::string_view prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.starts_with(prefix); });
}

class ZebJoining : public ::testing::Test {
 protected:
  void start_test(bool with_peer) {
    auto found = Testbed::from_environment(with_peer);
    if (!found)
      GTEST_SKIP() << found.error();
    bed = *found;
    config = bed.config("data");
    ready = true;
  }

  // The map that joining leaves: the peer's node 1 as the leader.
  tarvo::cluster_map::ClusterMap map() const {
    return tarvo::cluster_map::ClusterMap::new_cluster(*bed.peer, config.port, 3000);
  }

  std::expected<void, Error> join(bool member) {
    return run_main(rt,
                    config.start_follower(map(), member, config.read_cfg().value(), rt.workers(),
                                          rt.blocking()));
  }
  // As the joining path goes on once the server has started.
  std::expected<void, Error> stream() {
    return run_main(rt, config.stream_from_leader(map(), config.read_cfg().value(), rt.workers(),
                                                  rt.blocking()));
  }
  std::string timeline() {
    local("CHECKPOINT");
    return local("SELECT timeline_id FROM pg_control_checkpoint()");
  }

  std::string sql(const std::string& conninfo, const std::string& statements) {
    auto rows = testing::sql(rt, conninfo, statements);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or("<failed>");
  }
  std::string local(const std::string& statements) {
    return sql(local_db_conninfo(config), statements);
  }
  std::string leader(const std::string& statements) {
    return sql(leader_conninfo(config, *bed.peer) + " dbname=korvane", statements);
  }
  // This host's address as the leader's server sees it.
  core::IpAddress own_address() {
    return *core::IpAddress::parse(leader("SELECT host(inet_client_addr())"));
  }

  void expect_streaming() {
    const std::string note =
        fmt::format("streamed {}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    leader("INSERT INTO notes VALUES ('" + note + "')");
    EXPECT_TRUE(eventually(
        [&] { return local("SELECT count(*) FROM notes WHERE note = '" + note + "'") == "1"; }));
    EXPECT_EQ(local("SELECT pg_is_in_recovery()"), "t");
  }

  core::Runtime rt;
  Testbed bed;
  ZebConfig config;
  bool ready = false;
};

TEST_F(ZebJoining, FoundTheLeader) {
  start_test(false);
  if (!ready)
    return;
  auto founded = run_main(rt, config.start_leader(rt.workers(), rt.blocking()));
  ASSERT_TRUE(founded.has_value()) << core::chain_text(founded.error());
  local("CREATE TABLE notes (note text)");
  local("INSERT INTO notes VALUES ('founded')");
}

TEST_F(ZebJoining, JoinAsAddedNode) {
  start_test(true);
  if (!ready)
    return;
  core::log::Capture log;
  auto joined = join(false);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_FALSE(has(log.messages("korvane::zeb"), "executing rewind")) << "the backup sufficed";
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_EQ(local("SELECT note FROM notes"), "founded");

  // Caught up: the wait ends at once. Writes on the leader then arrive.
  leader("INSERT INTO notes SELECT 'bulk' FROM generate_series(1, 10000)");
  auto caught_up =
      run_main(rt, config.wait_for_replication(*bed.peer, own_address(), rt.workers()));
  ASSERT_TRUE(caught_up.has_value()) << core::chain_text(caught_up.error());
  expect_streaming();

  // For an address that the leader sees no replication from, the wait goes on, saying so once
  // a second, until it has waited its limit without progress.
  const core::IpAddress stranger = *core::IpAddress::parse("192.0.2.1");
  log.clear();
  auto stalled = run_main(rt, config.wait_for_replication(*bed.peer, stranger, rt.workers(), 3s));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), Error::Kind::ReplicationStalled);
  const auto waiting = log.messages("korvane::zeb");
  EXPECT_GE(std::count(waiting.begin(), waiting.end(),
                       "replication slot for '192.0.2.1' is absent. waiting..."),
            2);
  EXPECT_TRUE(has(waiting, "waited 3 s without progress for a replication connection from "
                           "'192.0.2.1'"));
}

TEST_F(ZebJoining, RejoinAsMemberKeepsItsData) {
  start_test(true);
  if (!ready)
    return;
  ASSERT_TRUE(config.stop().has_value()) << "expected the standby of JoinAsAddedNode";
  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, "executing zeb_controldata"));
  EXPECT_FALSE(has(messages, "executing rewind")) << "a standby shut down in recovery is kept";
  expect_streaming();
}

TEST_F(ZebJoining, RejoinAfterACrashIsRewound) {
  start_test(true);
  if (!ready)
    return;
  // This server goes its own way as a primary and dies with a write the leader never sees.
  ASSERT_TRUE(config.promote_server().has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "f"; }));
  local("INSERT INTO notes VALUES ('diverged')");
  local("CHECKPOINT");
  pid_t postmaster = 0;
  std::ifstream(*config.pgdata + "/postmaster.pid") >> postmaster;
  ASSERT_GT(postmaster, 0);
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  // Its children notice the postmaster's end and leave; then the data directory is free.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(config.check_if_zeb_master_offline(), true);

  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_TRUE(has(log.messages("korvane::zeb"), "executing rewind"));
  EXPECT_EQ(local("SELECT count(*) FROM notes WHERE note = 'diverged'"), "0");
  expect_streaming();
}

TEST_F(ZebJoining, RejoinAfterACleanStopIsRewound) {
  start_test(true);
  if (!ready)
    return;
  // A primary of its own, stopped cleanly with a write the leader never sees: its data directory
  // reads "shut down", and kept as it is the server would start as a second primary.
  ASSERT_TRUE(config.promote_server().has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "f"; }));
  local("INSERT INTO notes VALUES ('stopped primary')");
  ASSERT_TRUE(config.stop().has_value());
  ASSERT_EQ(config.check_if_zeb_master_offline(), true);

  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_TRUE(has(log.messages("korvane::zeb"), "executing rewind"));
  EXPECT_EQ(local("SELECT count(*) FROM notes WHERE note = 'stopped primary'"), "0");
  expect_streaming();
}

TEST_F(ZebJoining, RejoinWhileItsStandbyRuns) {
  start_test(true);
  if (!ready)
    return;
  ASSERT_EQ(local("SELECT pg_is_in_recovery()"), "t")
      << "expected the standby of RejoinAfterACleanStopIsRewound";
  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, "zeb still runs: stopping it"));
  EXPECT_FALSE(has(messages, "executing rewind")) << "a standby shut down in recovery is kept";
  expect_streaming();
}

TEST_F(ZebJoining, RejoinWhileItsServerRuns) {
  start_test(true);
  if (!ready)
    return;
  // The daemon ended while its server had gone its own way as a primary, which still runs: its
  // data directory reads in production, which no rewind takes while the server runs.
  ASSERT_TRUE(config.promote_server().has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "f"; }));
  local("INSERT INTO notes VALUES ('left running')");

  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, "zeb still runs: stopping it"));
  EXPECT_TRUE(has(messages, "executing rewind"));
  EXPECT_EQ(local("SELECT count(*) FROM notes WHERE note = 'left running'"), "0");
  expect_streaming();
}

TEST_F(ZebJoining, FollowingItsOwnLeaderKeepsTheServer) {
  start_test(true);
  if (!ready)
    return;
  auto postmaster = [&] {
    pid_t pid = 0;
    std::ifstream(*config.pgdata + "/postmaster.pid") >> pid;
    return pid;
  };
  ASSERT_TRUE(eventually([&] {
    return local("SELECT status FROM pg_stat_wal_receiver") == "streaming";
  })) << "expected the standby of RejoinWhileItsServerRuns";
  const pid_t before = postmaster();

  core::log::Capture log;
  auto followed = run_main(rt, config.follow(map(), rt.workers(), rt.blocking()));
  ASSERT_TRUE(followed.has_value()) << core::chain_text(followed.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, "zeb already streams from"));
  EXPECT_FALSE(has(messages, "executing rewind"));
  EXPECT_EQ(postmaster(), before) << "the server was not restarted";
  expect_streaming();
}

TEST_F(ZebJoining, RejoinPointedElsewhereIsPointedAtTheLeader) {
  start_test(true);
  if (!ready)
    return;
  // The standby last streamed from a leader that is gone, and keeps its data when it rejoins.
  local("ALTER SYSTEM SET primary_conninfo = 'host=192.0.2.1 user=replicator'");
  ASSERT_TRUE(config.stop().has_value()) << "expected the standby of the tests before";
  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_FALSE(has(log.messages("korvane::zeb"), "executing rewind"));

  auto streams = stream();
  ASSERT_TRUE(streams.has_value()) << core::chain_text(streams.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, fmt::format("zeb's primary_conninfo does not name {}", *bed.peer)));
  EXPECT_TRUE(has(messages, "zeb does not stream from"));
  EXPECT_TRUE(has(messages, "executing rewind"));
  EXPECT_FALSE(has(messages, "taking a base backup")) << "the rewind sufficed";
  expect_streaming();

  // Once it streams, nothing more is done.
  log.clear();
  streams = stream();
  ASSERT_TRUE(streams.has_value()) << core::chain_text(streams.error());
  EXPECT_FALSE(has(log.messages("korvane::zeb"), "zeb does not stream from"));
}

TEST_F(ZebJoining, DivergeOnANewTimeline) {
  start_test(true);
  if (!ready)
    return;
  // A standby promoted by a leader that was deposed at once; it writes more than the real
  // leader will have when it rejoins.
  ASSERT_TRUE(config.promote_server().has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "f"; }));
  local("INSERT INTO notes SELECT 'forked' FROM generate_series(1, 100000)");
  std::cout << "timeline " << timeline() << "\n";
  ASSERT_TRUE(config.stop().has_value());
}

TEST_F(ZebJoining, PromoteTheLeaderOntoTheSameTimeline) {
  start_test(false);
  if (!ready)
    return;
  // The leader's server made a standby without a primary, then promoted: it chooses the same
  // next timeline number as the other server did, neither seeing the other's history.
  ASSERT_TRUE(config.stop().has_value()) << "expected the primary of FoundTheLeader";
  std::ofstream(*config.pgdata + "/standby.signal");
  ASSERT_TRUE(config.start(config.port).has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "t"; }));
  ASSERT_TRUE(config.promote_server().has_value());
  ASSERT_TRUE(eventually([&] { return local("SELECT pg_is_in_recovery()") == "f"; }));
  std::cout << "timeline " << timeline() << "\n";
}

TEST_F(ZebJoining, RejoinAfterAForkOnTheSameTimelineCopiesAgain) {
  start_test(true);
  if (!ready)
    return;
  core::log::Capture log;
  auto joined = join(true);
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  auto streams = stream();
  ASSERT_TRUE(streams.has_value()) << core::chain_text(streams.error());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_TRUE(has(messages, "zeb was last a primary on timeline 2, the current timeline of"));
  EXPECT_TRUE(has(messages, "taking a base backup"));
  // The rewind would compare the timeline numbers only and find nothing to do.
  EXPECT_FALSE(has(messages, "executing rewind"));
  EXPECT_EQ(local("SELECT count(*) FROM notes WHERE note = 'forked'"), "0");
  expect_streaming();
}

}  // namespace
}  // namespace korvane::zeb
