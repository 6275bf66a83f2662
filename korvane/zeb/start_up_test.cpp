// The start-up preparations of the local server against a fake installation whose programs
// record their arguments: which programs run in which order for a founding node and for a
// joining one, what becomes of the files, and where each path stops on a failure. The real
// servers are in leader_test.cpp and follower_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/testing/fake_installation.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace fs = std::filesystem;
using testing::FakeInstallation;
using testing::run_main;
using Calls = std::vector<std::vector<std::string>>;

const core::IpAddress kLeader(std::array<std::uint8_t, 4>{10, 0, 0, 7});

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A data directory that holds a database, as far as joining looks: its control file.
void write_control_file(const ZebConfig& config) {
  fs::create_directories(*config.pgdata + "/global");
  write_file(*config.pgdata + "/global/pg_control", "control");
}

// The programs' names in the order they ran, each followed by its last argument (zeb_ctl's
// action) where that tells the calls apart.
std::vector<std::string> steps(const Calls& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls)
    out.push_back(call.front() == "zeb_ctl" ? "zeb_ctl " + call.back() : call.front());
  return out;
}

// Settings over `zeb` with the installation's templates and an empty data directory. No server
// answers on its port, so the founding path's first session fails.
ZebConfig prepared(const FakeInstallation& zeb) {
  ZebConfig config = zeb.config();
  config.port = 1;
  fs::create_directories(*config.pgdata);
  write_file(config.path + "/data/zeb.conf", "port = 5432 # installation template\n");
  write_file(config.path + "/data/zeb_hba.conf", "host all all 0.0.0.0/0 trust\n");
  return config;
}

class ZebStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // stashel is found on PATH through /usr/bin/env.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (config.path + "/bin:" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  tarvo::cluster_map::ClusterMap map_with_leader() const {
    return tarvo::cluster_map::ClusterMap::new_cluster(kLeader, 5432, 3000);
  }

  std::expected<void, Error> follow(bool member, const tarvo::cluster_map::ClusterMap& map) {
    return run_main(rt, config.start_follower(map, member, "primary_conninfo = '' # leader's\n",
                                              rt.workers(), rt.blocking()));
  }

  FakeInstallation zeb;
  ZebConfig config = prepared(zeb);
  core::Runtime rt;
  std::string saved_path_;
};

TEST_F(ZebStartUp, FoundingPreparesTheServerAndKeepsAnExistingDataDirectory) {
  fs::create_directories(config.backup_path + "/wal");
  write_file(config.backup_path + "/wal/000000010000000000000001", "old");
  zeb.exit_with("zeb_bootstrap", 1);  // the data directory is already a database cluster
  core::log::Capture log;

  auto founded = run_main(rt, config.start_leader(rt.workers(), rt.blocking()));
  ASSERT_FALSE(founded.has_value());
  // Every step up to the first session ran; that one finds no server on the fake's port.
  EXPECT_EQ(founded.error().kind(), Error::Kind::CreateDb);
  EXPECT_EQ(steps(zeb.calls()),
            (std::vector<std::string>{"zeb_bootstrap", "zeb_ctl start", "zeb_ctl status"}));
  EXPECT_TRUE(fs::is_empty(config.backup_path + "/wal"));
  EXPECT_EQ(read_file(*config.pgdata + "/zeb.conf"), read_file(config.path + "/data/zeb.conf"));
  EXPECT_EQ(read_file(*config.pgdata + "/zeb_hba.conf"),
            read_file(config.path + "/data/zeb_hba.conf"));
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);
  const auto messages = log.messages("korvane::zeb");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Note that calling 'zeb_bootstrap' has failed on current $PGDATA"),
            messages.end());
}

TEST_F(ZebStartUp, FoundingStopsAtTheFirstFailingStep) {
  struct Case {
    const char* what;
    std::function<void(FakeInstallation&)> arrange;
    Error::Kind kind;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"no data directory",
       [&](FakeInstallation&) { config.pgdata.reset(); },
       Error::Kind::RequirePgData,
       {}},
      {"no template",
       [&](FakeInstallation&) { fs::remove(config.path + "/data/zeb.conf"); },
       Error::Kind::ReadCfg,
       {}},
      {"backup path is a file",
       [&](FakeInstallation&) { write_file(config.backup_path, "x"); },
       Error::Kind::CreateBackupDir,
       {}},
      {"no bootstrap program",
       [](FakeInstallation& fake) { fake.remove("zeb_bootstrap"); },
       Error::Kind::StartBootstrap,
       {}},
      {"no access template",
       [&](FakeInstallation&) { fs::remove(config.path + "/data/zeb_hba.conf"); },
       Error::Kind::OverwriteHbaConfig,
       {"zeb_bootstrap"}},
      {"start fails",
       [](FakeInstallation& fake) { fake.exit_with("zeb_ctl", 1); },
       Error::Kind::StartDbStatus,
       {"zeb_bootstrap", "zeb_ctl start"}},
  };
  for (const auto& c : cases) {
    FakeInstallation fresh;
    config = prepared(fresh);
    c.arrange(fresh);
    auto founded = run_main(rt, config.start_leader(rt.workers(), rt.blocking()));
    ASSERT_FALSE(founded.has_value()) << c.what;
    EXPECT_EQ(founded.error().kind(), c.kind)
        << c.what << ": " << core::chain_text(founded.error());
    EXPECT_EQ(steps(fresh.calls()), c.ran) << c.what;
    if (c.kind == Error::Kind::RequirePgData) {
      EXPECT_FALSE(fs::exists(config.backup_path)) << "nothing is touched without a data directory";
    }
  }
}

TEST_F(ZebStartUp, AFailedStatusCheckStopsTheServerAgain) {
  // A zeb_ctl whose status action alone fails: the server starts but is not seen running.
  write_file(zeb.bin("zeb_ctl"),
             "#!/bin/sh\n"
             "root=$(dirname \"$0\")/../..\n"
             "{ basename \"$0\"; for a in \"$@\"; do printf '  %s\\n' \"$a\"; "
             "done; } >> \"$root/calls\"\n"
             "[ \"$3\" = status ] && exit 3\nexit 0\n");
  core::log::Capture log;
  auto founded = run_main(rt, config.start_leader(rt.workers(), rt.blocking()));
  ASSERT_FALSE(founded.has_value());
  EXPECT_EQ(founded.error().kind(), Error::Kind::CheckDbStatus);
  EXPECT_EQ(steps(zeb.calls()), (std::vector<std::string>{"zeb_bootstrap", "zeb_ctl start",
                                                          "zeb_ctl status", "zeb_ctl stop"}));
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK)
      << "the probe stays off for a server stopped again";
}

TEST_F(ZebStartUp, JoiningAlignsTheDataDirectoryWithTheLeader) {
  const std::string state_in_production = "Database cluster state:               in production\n";
  const std::string state_shut_down = "Database cluster state:               shut down\n";
  const std::string state_in_recovery =
      "Database cluster state:               shut down in recovery\n";
  struct Case {
    const char* what;
    bool member;
    bool running;  // the server still runs when the node joins
    int stashel_exit;
    std::string controldata;  // the cluster state as the stop, if any, left it
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"added, backup succeeds",
       false,
       false,
       0,
       "",
       {"stashel", "zeb_ctl start", "zeb_ctl status"}},
      {"added, backup fails, rewind instead",
       false,
       false,
       1,
       "",
       {"stashel", "zeb_rewind", "zeb_ctl start", "zeb_ctl status"}},
      {"member in production is rewound",
       true,
       false,
       0,
       state_in_production,
       {"zeb_ctl status", "zeb_controldata", "zeb_controldata", "zeb_rewind", "zeb_ctl start",
        "zeb_ctl status"}},
      {"member in recovery keeps its data",
       true,
       false,
       0,
       state_in_recovery,
       {"zeb_ctl status", "zeb_controldata", "zeb_ctl start", "zeb_ctl status"}},
      // A daemon killed while its server ran: neither rewind nor start takes a running server.
      {"member's primary still runs: stopped, then rewound",
       true,
       true,
       0,
       state_shut_down,
       {"zeb_ctl status", "zeb_ctl stop", "zeb_controldata", "zeb_controldata", "zeb_rewind",
        "zeb_ctl start", "zeb_ctl status"}},
      {"member's standby still runs: stopped, keeps its data",
       true,
       true,
       0,
       state_in_recovery,
       {"zeb_ctl status", "zeb_ctl stop", "zeb_controldata", "zeb_ctl start", "zeb_ctl status"}},
  };
  write_control_file(config);  // which the fake programs leave alone
  for (const auto& c : cases) {
    zeb.forget_calls();
    zeb.set_running(c.running);
    zeb.exit_with("stashel", c.stashel_exit);
    zeb.print("zeb_controldata", c.controldata);
    config.health_check->DISABLE_HEALTH_CHECK = true;
    auto joined = follow(c.member, map_with_leader());
    ASSERT_TRUE(joined.has_value()) << c.what << ": " << core::chain_text(joined.error());
    EXPECT_EQ(steps(zeb.calls()), c.ran) << c.what;
    EXPECT_TRUE(zeb.running()) << c.what;
    EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK) << c.what;
    for (const auto& call : zeb.calls()) {
      if (call.front() == "stashel") {
        EXPECT_EQ(call[5], "10.0.0.7") << "the backup's source is the map's leader";
      }
    }
  }
  EXPECT_EQ(read_file(*config.pgdata + "/zeb.conf"), "primary_conninfo = '' # leader's\n");
  EXPECT_EQ(read_file(*config.pgdata + "/zeb_hba.conf"),
            read_file(config.path + "/data/zeb_hba.conf"));
  EXPECT_TRUE(fs::is_directory(config.backup_path));
}

// A copy of the leader's data that replaced the data directory and did not finish leaves
// nothing to judge: the next join copies again, whatever the rest of the directory holds.
TEST_F(ZebStartUp, AnUnfinishedCopyOfTheLeadersDataIsTakenAgain) {
  const std::string marker = config.backup_path + "/copy-in-progress";
  fs::create_directories(config.backup_path);
  write_file(marker, "10.0.0.7\n");
  write_file(*config.pgdata + "/base.partial", "half a copy");

  zeb.exit_with("stashel", 1);
  auto failed = follow(true, map_with_leader());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::StartBackupStatus);
  EXPECT_EQ(steps(zeb.calls()), (std::vector<std::string>{"stashel"}));
  EXPECT_TRUE(fs::exists(marker)) << "a failed copy is taken again on the next join";
  EXPECT_TRUE(fs::is_empty(*config.pgdata)) << "the copy starts from an empty directory";

  zeb.forget_calls();
  zeb.exit_with("stashel", 0);
  auto joined = follow(true, map_with_leader());
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_EQ(steps(zeb.calls()),
            (std::vector<std::string>{"stashel", "zeb_ctl start", "zeb_ctl status"}));
  EXPECT_FALSE(fs::exists(marker));
}

// A first copy that failed leaves a member nothing to start from, and the backup tool may have
// removed the directory it was to fill: the member copies the leader's data as an added node
// does. Data that holds a control file is judged as before.
TEST_F(ZebStartUp, AMemberWithoutADatabaseCopiesTheLeadersData) {
  // Records its call, then fills the data directory as a base backup does.
  write_file(zeb.bin("stashel"),
             "#!/bin/sh\n"
             "root=$(dirname \"$0\")/../..\n"
             "{ basename \"$0\"; for a in \"$@\"; do printf '  %s\\n' \"$a\"; "
             "done; } >> \"$root/calls\"\n"
             "mkdir -p \"$3/global\" && echo copied > \"$3/global/pg_control\"\n");
  zeb.print("zeb_controldata", "Database cluster state:               shut down in recovery\n");
  const std::string pgdata = *config.pgdata;
  const std::vector<std::string> copied = {"zeb_ctl status", "stashel", "zeb_ctl start",
                                           "zeb_ctl status"};
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"missing directory", [&] { fs::remove_all(pgdata); }, copied},
      {"empty directory", [] {}, copied},
      {"directory without a control file",
       [&] {
         fs::create_directories(pgdata + "/base/1");
         write_file(pgdata + "/PG_VERSION", "16\n");
         write_file(pgdata + "/base/1/1259", "half a copy");
       },
       copied},
      {"real data is kept",
       [&] {
         write_control_file(config);
         write_file(pgdata + "/PG_VERSION", "16\n");
       },
       {"zeb_ctl status", "zeb_controldata", "zeb_ctl start", "zeb_ctl status"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(pgdata);
    fs::create_directories(pgdata);
    zeb.forget_calls();
    zeb.set_running(false);
    c.arrange();
    core::log::Capture log;
    auto joined = follow(true, map_with_leader());
    ASSERT_TRUE(joined.has_value()) << c.what << ": " << core::chain_text(joined.error());
    EXPECT_EQ(steps(zeb.calls()), c.ran) << c.what;
    const auto messages = log.messages("korvane::zeb");
    const bool said = std::find(messages.begin(), messages.end(),
                                "the data directory holds no database: copying the leader's data "
                                "from 10.0.0.7") != messages.end();
    EXPECT_EQ(said, c.ran == copied) << c.what;
    if (c.ran == copied) {
      EXPECT_EQ(read_file(pgdata + "/global/pg_control"), "copied\n") << c.what;
      EXPECT_FALSE(fs::exists(pgdata + "/base")) << c.what << ": the copy starts afresh";
      EXPECT_FALSE(fs::exists(config.backup_path + "/copy-in-progress")) << c.what;
    } else {
      EXPECT_EQ(read_file(pgdata + "/PG_VERSION"), "16\n") << c.what;
    }
  }
}

// A refused base backup that leaves no data ends the node with the copy as the failed step,
// not with a rewind of nothing; the next start, as a member, copies again.
TEST_F(ZebStartUp, AFailedFirstCopyIsTakenAgainOnTheNextStart) {
  zeb.exit_with("stashel", 1);
  core::log::Capture log;
  auto failed = follow(false, map_with_leader());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::StartBackupStatus);
  EXPECT_EQ(failed.error().text(), "error starting stashel");
  EXPECT_EQ(steps(zeb.calls()), (std::vector<std::string>{"stashel"})) << "no rewind";
  const auto messages = log.messages("korvane::zeb");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "stashel ended with exit status: 1 and left no database; the next start "
                      "copies again"),
            messages.end());

  zeb.forget_calls();
  zeb.exit_with("stashel", 0);
  auto joined = follow(true, map_with_leader());
  ASSERT_TRUE(joined.has_value()) << core::chain_text(joined.error());
  EXPECT_EQ(steps(zeb.calls()),
            (std::vector<std::string>{"zeb_ctl status", "stashel", "zeb_ctl start",
                                      "zeb_ctl status"}));
}

TEST_F(ZebStartUp, JoiningFailsBeforeStartingTheServer) {
  tarvo::cluster_map::ClusterMap leaderless = map_with_leader();
  leaderless.leader = tarvo::NodeId{0};
  tarvo::cluster_map::ClusterMap elsewhere = map_with_leader();
  elsewhere.leader = tarvo::NodeId{4};
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool member;
    const tarvo::cluster_map::ClusterMap& map;
    Error::Kind kind;
    const char* text;
  };
  const tarvo::cluster_map::ClusterMap with_leader = map_with_leader();
  const std::string recorder = read_file(zeb.bin("zeb_ctl"));
  // A zeb_ctl that records its calls, finds the server running and fails to stop it.
  const std::string stop_fails =
      "#!/bin/sh\n"
      "root=$(dirname \"$0\")/../..\n"
      "{ basename \"$0\"; for a in \"$@\"; do printf '  %s\\n' \"$a\"; "
      "done; } >> \"$root/calls\"\n"
      "[ \"$3\" = stop ] && exit 1\nexit 0\n";
  const Case cases[] = {
      {"no data directory", [&] { config.pgdata.reset(); }, false, with_leader,
       Error::Kind::RequirePgData, "starting requires PGDATA env var to be set"},
      {"no leader", [] {}, false, leaderless, Error::Kind::StartFollowerWithoutMaster,
       "unable to start follower: master in unknown"},
      {"leader not a member", [] {}, true, elsewhere, Error::Kind::StartFollowerWithoutMaster,
       "unable to start follower: master in unknown"},
      {"backup and rewind fail",
       [&] {
         write_control_file(config);
         zeb.exit_with("stashel", 1);
         zeb.exit_with("zeb_rewind", 1);
       },
       false, with_leader, Error::Kind::StartBackupStatus,
       "error starting stashel\nCaused by:\n  -> zeb_rewind error status exit status: 1"},
      {"member whose control data cannot be read",
       [&] {
         write_control_file(config);
         zeb.exit_with("zeb_controldata", 1);
       },
       true, with_leader, Error::Kind::ZebControlDataStatus, "zeb_controldata did not succeed"},
      {"member's running server does not stop", [&] { write_file(zeb.bin("zeb_ctl"), stop_fails); },
       true, with_leader, Error::Kind::StopDbStatus,
       "error stoping database, exit status: exit status: 1"},
  };
  for (const auto& c : cases) {
    const auto saved = config;
    zeb.forget_calls();
    c.arrange();
    auto joined = follow(c.member, c.map);
    ASSERT_FALSE(joined.has_value()) << c.what;
    EXPECT_EQ(joined.error().kind(), c.kind) << c.what;
    EXPECT_EQ(core::chain_text(joined.error()), c.text) << c.what;
    for (const auto& step : steps(zeb.calls()))
      EXPECT_NE(step, "zeb_ctl start") << c.what << ": the server is not started";
    config = saved;
    write_file(zeb.bin("zeb_ctl"), recorder);
    zeb.exit_with("stashel", 0);
    zeb.exit_with("zeb_rewind", 0);
    zeb.exit_with("zeb_controldata", 0);
    fs::remove_all(*config.pgdata + "/global");
  }
}

}  // namespace
}  // namespace korvane::zeb
