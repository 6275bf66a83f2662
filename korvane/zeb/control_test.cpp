// The control programs against a fake installation whose programs record their arguments: the
// argument lists, the judgement of exit statuses, the log lines, and the rules of the probe
// guard and flag. The real programs are exercised in server_test.cpp.

#include "korvane/zeb/control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "korvane/zeb/testing/fake_installation.hpp"
#include "korvane/zeb/testing/run.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
using core::ExitStatus;
using testing::FakeInstallation;
using Call = std::vector<std::string>;
using Calls = std::vector<Call>;
using namespace std::chrono_literals;

// Tests the database control calls against a fake installation whose programs record every
// argument list, exit with a chosen code or signal, print set output or block until released. Each
// test gets a fresh fixture, so data directory, binaries and probe state start anew. The cases
// check exact argument lists, how exit statuses become results or errors, the log lines, and how
// start, stop and the probe loop use the suspend flag and guard that live in the settings'
// health_check.
class ZebControl : public ::testing::Test {
 protected:
  // Dereferences without a check, so it is only valid while config.pgdata is set.
  const std::string& pgdata() const { return *config.pgdata; }

  FakeInstallation zeb;
  // Initialized after zeb because members are built in declaration order; swapping the two would
  // read an installation not yet built.
  ZebConfig config = zeb.config();
};

// Points this process's standard output at a file while it lives.
class StdoutToFile {
 public:
  // Duplicates the current stdout descriptor first so the destructor can put it back.
  explicit StdoutToFile(const std::string& path) : saved_(::dup(STDOUT_FILENO)) {
    // Flushes stdio's buffer before the swap so text printed earlier goes to the old target, not
    // the file.
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Flushes again so everything printed while redirected is in the file before the old descriptor
  // returns; callers read the file only after this runs.
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // Copy of the original stdout descriptor, closed once it is restored.
  int saved_;
};

// Reads the whole file byte for byte; used to see what a status call printed while stdout was
// redirected.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Puts a directory first on PATH while it lives.
class PathPrefix {
 public:
  // PATH must be set, since the saved string is built from getenv's result.
  explicit PathPrefix(const std::string& directory) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (directory + ":" + saved_).c_str(), 1);
  }
  // Restores the exact earlier value so later tests see the normal search path.
  ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The leader address for rewind cases; its dotted form is what appears after host= in the rewind's
// connection string.
const core::IpAddress kLeader(std::array<std::uint8_t, 4>{10, 0, 0, 7});

// Each case clears the recorded calls, runs one control call and checks that exactly one program
// ran with exactly these arguments; the port travels inside a single quoted -o argument, also for
// port 0.
TEST_F(ZebControl, ProgramsGetExactlyTheirArgumentLists) {
  // Gives the control-data program a state line so grep finds a match and the controldata case
  // gets a value.
  zeb.print("zeb_controldata", "Database cluster state:               shut down\n");
  struct Case {
    const char* what;
    std::function<bool()> call;
    Call expected;
  };
  // Bootstrap is invoked with an explicit binary path rather than through the settings, so the
  // fake's path is taken here.
  const std::string bootstrap = zeb.bin("zeb_bootstrap");
  const Case cases[] = {
      {"start",
       [&] { return config.start(5432).has_value(); },
       {"zeb_ctl", "-D", pgdata(), "-o", "\"-p 5432\"", "start"}},
      {"start on port 0",
       [&] { return config.start(0).has_value(); },
       {"zeb_ctl", "-D", pgdata(), "-o", "\"-p 0\"", "start"}},
      {"stop", [&] { return config.stop().has_value(); }, {"zeb_ctl", "-D", pgdata(), "stop"}},
      {"status",
       [&] { return config.status(true).has_value(); },
       {"zeb_ctl", "-D", pgdata(), "status"}},
      {"promote",
       [&] { return config.promote_server().has_value(); },
       {"zeb_ctl", "-D", pgdata(), "promote"}},
      {"rewind",
       [&] { return config.rewind(kLeader).has_value(); },
       {"zeb_rewind", "--target-pgdata", pgdata(), "--source-server",
        "host=10.0.0.7 user=replicator password=s3cret dbname=zeb", "--restore-target-wal",
        "--write-recovery-conf", "--progres", "--debug"}},
      {"controldata",
       [&] { return config.check_if_zeb_master_offline().has_value(); },
       {"zeb_controldata", pgdata()}},
      {"bootstrap",
       [&] {
         // A failure to run maps to exited(9), which is not success, so the case reports a failure
         // instead of reading an empty result.
         return invoke_zeb_bootstrap(bootstrap, pgdata()).value_or(ExitStatus::exited(9)).success();
       },
       {"zeb_bootstrap", "-D", pgdata()}},
  };
  for (const auto& c : cases) {
    zeb.forget_calls();
    EXPECT_TRUE(c.call()) << c.what;
    // Comparing with a one-element list also proves that no second program, such as a follow-up
    // stop, ran.
    EXPECT_EQ(zeb.calls(), Calls{c.expected}) << c.what;
  }
}

// Each awaited form runs its program off the awaiting coroutine's thread: a program that waits
// until a task on the main context lets it go ends normally (it would fail after thirty seconds
// if the main thread waited for it).
TEST_F(ZebControl, AwaitedProgramsLeaveTheMainContextFree) {
  // "in production" makes the controldata case answer true, which its lambda requires.
  zeb.print("zeb_controldata", "Database cluster state:               in production\n");
  core::Runtime rt;
  // The executor the awaited forms hand their program to; the test depends on it being apart from
  // rt.main().
  const auto blocking = rt.blocking();
  struct Case {
    const char* program;
    std::function<asio::awaitable<bool>()> call;
  };
  const std::string bootstrap = zeb.bin("zeb_bootstrap");
  const Case cases[] = {
      {"zeb_ctl",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await config.start(5432, blocking)) == ExitStatus::exited(0);
       }},
      {"zeb_ctl",
       [&]() -> asio::awaitable<bool> { co_return (co_await config.stop(blocking)).has_value(); }},
      {"zeb_ctl",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await config.status(true, blocking)) == ExitStatus::exited(0);
       }},
      {"zeb_ctl",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await config.promote_server(blocking)).has_value();
       }},
      {"zeb_rewind",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await config.rewind(kLeader, blocking)).has_value();
       }},
      {"zeb_controldata",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await config.check_if_zeb_master_offline(blocking)) == true;
       }},
      {"zeb_bootstrap",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await invoke_zeb_bootstrap(bootstrap, pgdata(), blocking)) ==
             ExitStatus::exited(0);
       }},
  };
  for (const auto& c : cases) {
    zeb.set_running(true);  // a held stop would otherwise end at once
    zeb.forget_calls();
    // The named fake program now blocks until release(); only the coroutine spawned next frees it,
    // so a case can finish only if the main context stays free while the program runs.
    zeb.hold(c.program);
    asio::co_spawn(
        rt.main(),
        [&]() -> asio::awaitable<void> {
          // Polls every 5ms on the main context until the held program has recorded its call, so
          // release never comes before the program has started.
          asio::steady_timer poll(rt.main());
          while (zeb.calls().empty()) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          zeb.release();
        },
        asio::detached);
    // run_main drives the main context until the awaited call yields; had the program run on the
    // main thread, the polling coroutine could never get to release it.
    EXPECT_TRUE(testing::run_main(rt, c.call())) << c.program;
  }
}

TEST_F(ZebControl, StashelIsFoundOnThePathThroughEnv) {
  // stashel is called by bare name, so putting the fake bin directory first makes the fake the one
  // found.
  PathPrefix path(zeb.path() + "/bin");
  auto status = invoke_stashel_replica_cmd(pgdata(), "10.0.0.7", "replicator", "pa ss'w");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(status->success());
  // The password with a space and a quote must arrive as one untouched argument after -W.
  EXPECT_EQ(zeb.calls(), (Calls{{"stashel", "replica", "-D", pgdata(), "--host", "10.0.0.7",
                                 "--user", "replicator", "-W", "pa ss'w", "--db-name", "korvane",
                                 "-X", "stream", "--fast-checkpoint"}}));

  // A nonzero exit is handed back as a status rather than turned into an error, unlike start and
  // stop.
  zeb.exit_with("stashel", 1);
  EXPECT_EQ(invoke_stashel_replica_cmd(pgdata(), "10.0.0.7", "replicator", "pw"),
            ExitStatus::exited(1));
}

TEST_F(ZebControl, StartResumesTheProbeOnceTheProgramHasRun) {
  struct Case {
    int code;
    int signal;
    const char* error;  // nullptr: success
  };
  // A clean exit, a nonzero exit and a kill; each error text is the fixed prefix followed by the
  // status's own format, e.g. "exit status: " then "exit status: 1".
  const Case cases[] = {
      {0, 0, nullptr},
      {1, 0, "error starting database, exit status: exit status: 1"},
      {0, SIGKILL, "error starting database, exit status: signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    // Suspends the probe before each start so the check after it shows that start cleared the flag
    // whatever the outcome.
    config.health_check->DISABLE_HEALTH_CHECK = true;
    zeb.exit_with("zeb_ctl", c.code, c.signal);
    auto started = config.start(5432);
    EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK) << c.code;
    if (c.error == nullptr) {
      ASSERT_TRUE(started.has_value());
      EXPECT_EQ(*started, ExitStatus::exited(0));
    } else {
      ASSERT_FALSE(started.has_value()) << c.error;
      EXPECT_EQ(started.error().kind(), Error::Kind::StartDbStatus);
      EXPECT_EQ(started.error().text(), c.error);
    }
  }

  // Copies of the settings share their probe's state; settings made apart have their own.
  const ZebConfig copy = config;
  // Built apart, so it owns its own health_check, while the copy above shares config's.
  ZebConfig apart = zeb.config();
  copy.health_check->DISABLE_HEALTH_CHECK = true;
  zeb.exit_with("zeb_ctl", 0);
  // Starting apart clears only its own flag; config's stays set because the copy set it through
  // the shared state.
  ASSERT_TRUE(apart.start(5432).has_value());
  EXPECT_FALSE(apart.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);
  // Equality ignores the probe state: the two differ in flag yet compare equal.
  EXPECT_EQ(apart, config) << "the shared state is no setting";

  // A program that cannot be run has not run: the probe stays suspended.
  config.health_check->DISABLE_HEALTH_CHECK = true;
  // Removing the fake makes running it fail with an OS error, so start returns StartDb with that
  // cause and never reaches the point where it resumes the probe.
  zeb.remove("zeb_ctl");
  auto missing = config.start(5432);
  ASSERT_FALSE(missing.has_value());
  // chain_text gives the error's text followed by each cause under a "Caused by:" header.
  EXPECT_EQ(core::chain_text(missing.error()),
            "error starting database\nCaused by:\n  -> No such file or directory (os error 2)");
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);
}

// Stop sets the flag before running anything, so it holds after success, after a nonzero exit
// (StopDbStatus) and after a failure to run (RunProcess).
TEST_F(ZebControl, StopSuspendsTheProbeAlsoWhenItFails) {
  config.health_check->DISABLE_HEALTH_CHECK = false;
  EXPECT_TRUE(config.stop().has_value());
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);

  config.health_check->DISABLE_HEALTH_CHECK = false;
  zeb.exit_with("zeb_ctl", 1);
  auto failed = config.stop();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "error stoping database, exit status: exit status: 1");
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);

  config.health_check->DISABLE_HEALTH_CHECK = false;
  zeb.remove("zeb_ctl");
  auto missing = config.stop();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::RunProcess);
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);
}

// A fast stop held past its limit (a server waiting on standbys that are gone) is followed by an
// immediate stop, which ends the server and with it the fast stop's wait.
TEST_F(ZebControl, AFastStopThatDoesNotEndIsFollowedByAnImmediateOne) {
  // Captures log records so the escalation's single warning can be checked.
  core::log::Capture log;
  zeb.set_running(true);
  // With zeb_ctl held the fast stop does not return on its own; the immediate stop after it is
  // what sets running to false.
  zeb.hold("zeb_ctl");
  EXPECT_TRUE(config.stop().has_value());
  // Shows the immediate stop took effect.
  EXPECT_FALSE(zeb.running());
  EXPECT_EQ(zeb.calls(), (Calls{{"zeb_ctl", "-D", pgdata(), "stop"},
                                {"zeb_ctl", "-D", pgdata(), "-m", "immediate", "stop"}}));
  EXPECT_EQ(
      log.messages("korvane::zeb"),
      std::vector<std::string>{"zeb has not stopped within 10s: stopping it in immediate mode"});
  // Every captured record, not just the one message, must be a warning.
  for (const auto& record : log.records())
    EXPECT_EQ(record.level, core::log::Level::Warn) << record.message;
  // Releases the hold so no fake program stays blocked past the test.
  zeb.release();
}

TEST_F(ZebControl, WithoutDataDirectoryNothingRuns) {
  // With pgdata reset, each call fails before running any program, as the empty call list at the
  // end confirms.
  config.pgdata.reset();
  config.health_check->DISABLE_HEALTH_CHECK = false;
  auto kind = [](const auto& result) { return result.error().kind(); };

  EXPECT_EQ(kind(config.start(5432)), Error::Kind::DataDirectoryUnset);
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);  // start leaves the flag as it was
  EXPECT_EQ(kind(config.stop()), Error::Kind::DataDirectoryUnset);
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);  // stop suspends the probe first
  EXPECT_EQ(kind(config.status(true)), Error::Kind::DataDirectoryUnset);
  EXPECT_EQ(kind(config.promote_server()), Error::Kind::DataDirectoryUnset);
  // Rewind and controldata report the missing directory as RequirePgData rather than
  // DataDirectoryUnset.
  EXPECT_EQ(kind(config.rewind(kLeader)), Error::Kind::RequirePgData);
  EXPECT_EQ(kind(config.check_if_zeb_master_offline()), Error::Kind::RequirePgData);
  EXPECT_EQ(zeb.calls(), Calls{});
}

// Exit 3 is handed back as the status, not as an error; quiet only decides whether the program's
// output reaches this process's stdout.
TEST_F(ZebControl, StatusIsReturnedAsItIsAndQuietDiscardsTheOutput) {
  zeb.exit_with("zeb_ctl", 3);
  zeb.print("zeb_ctl", "zeb_ctl: no server running\n");
  const std::string captured = zeb.root() + "/stdout";
  for (bool quiet : {true, false}) {
    // Optional so the result can be assigned inside the redirect's scope and read after stdout is
    // restored.
    std::optional<std::expected<ExitStatus, Error>> status;
    {
      // Scoped so the destructor flushes and restores stdout before the file is read.
      StdoutToFile redirect(captured);
      status = config.status(quiet);
    }
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(**status, ExitStatus::exited(3));
    EXPECT_EQ(read_file(captured), quiet ? "" : "zeb_ctl: no server running\n");
  }

  zeb.remove("zeb_ctl");
  auto missing = config.status(true);
  ASSERT_FALSE(missing.has_value());
  // A failure to run gives CheckDb with the OS error as its cause.
  EXPECT_EQ(missing.error().kind(), Error::Kind::CheckDb);
  EXPECT_NE(missing.error().cause(), nullptr);
}

TEST_F(ZebControl, AFailedStartupCheckStopsTheServer) {
  core::log::Capture log;
  // The first status is the start's, the second the startup check's; start exited 0 and the check
  // exited 3, so the server is stopped and CheckDbStatus is returned.
  auto failed = config.handle_admin_statuses(ExitStatus::exited(0), ExitStatus::exited(3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "error checking database status, exit code: exit status: 3");
  EXPECT_EQ(log.messages("korvane::zeb"),
            std::vector<std::string>{"Stopping ZEB server because of startup check failure"});
  EXPECT_EQ(zeb.calls(), (Calls{{"zeb_ctl", "-D", pgdata(), "stop"}}));
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);

  // The check's failure is reported even when stopping fails too.
  zeb.exit_with("zeb_ctl", 1);
  // Even when that stop exits 1, the returned kind stays CheckDbStatus.
  EXPECT_EQ(
      config.handle_admin_statuses(ExitStatus::exited(0), ExitStatus::exited(3)).error().kind(),
      Error::Kind::CheckDbStatus);

  zeb.forget_calls();
  // A failed start is reported as StartDbStatus before the check is looked at, and nothing is
  // stopped; two zero statuses give success with no call at all.
  auto start = config.handle_admin_statuses(ExitStatus::exited(1), ExitStatus::exited(3));
  EXPECT_EQ(start.error().text(), "error starting database, exit status: exit status: 1");
  EXPECT_TRUE(config.handle_admin_statuses(ExitStatus::exited(0), ExitStatus::exited(0)));
  EXPECT_EQ(zeb.calls(), Calls{});
}

TEST_F(ZebControl, RewindLogsItsCommandWithThePasswordMasked) {
  // A space, a quote and a backslash exercise both the masking in the log and the quoting in the
  // real argument.
  config.replica_pwd = "pa ss'w\\d";
  core::log::Capture log;
  ASSERT_TRUE(config.rewind(kLeader).has_value());
  // The logged form joins each flag to its value with '=' and shows asterisks for the password,
  // while the program gets flag and value as separate arguments.
  EXPECT_EQ(log.messages("korvane::zeb"),
            std::vector<std::string>{
                "executing rewind: " + zeb.bin("zeb_rewind") + " --target-pgdata=" + pgdata() +
                " --source-server=host=10.0.0.7 user=replicator password=******** dbname=zeb"
                " --restore-target-wal --write-recovery-conf --progres --debug"});
  ASSERT_EQ(zeb.calls().size(), 1u);
  // Index 4 is the --source-server value: the password is single-quoted, with its quote and its
  // backslash each escaped by a backslash.
  EXPECT_EQ(zeb.calls()[0][4],
            R"(host=10.0.0.7 user=replicator password='pa ss\'w\\d' dbname=zeb)");
  // No record may hold any part of the password.
  for (const auto& record : log.records())
    EXPECT_EQ(record.message.find("pa ss"), std::string::npos) << record.message;

  // A killed rewind becomes Rewind with the signal in its text; a missing binary becomes
  // StartRewind.
  zeb.exit_with("zeb_rewind", 0, SIGKILL);
  EXPECT_EQ(config.rewind(kLeader).error().text(), "zeb_rewind error status signal: 9 (SIGKILL)");
  zeb.remove("zeb_rewind");
  EXPECT_EQ(config.rewind(kLeader).error().kind(), Error::Kind::StartRewind);
}

// The program's output is piped through grep for the state line: "in production" and plain "shut
// down" answer true, the recovery states false, and no matching line gives ZebControlDataStatus
// carrying grep's exit 1.
TEST_F(ZebControl, ClusterStateIsWhatGrepFindsInTheControlData) {
  struct Case {
    std::string output;
    std::optional<bool> primary;  // none: ZebControlDataStatus
  };
  const Case cases[] = {
      {"pg_control version number:            1300\n"
       "Database cluster state:               in production\n"
       "pg_control last modified:             Tue Dec 16 10:00:00 2025\n",
       true},
      {"Database cluster state:               shut down\n", true},  // a primary stopped cleanly
      {"Database cluster state:               shut down in recovery\n", false},
      {"Database cluster state:               in archive recovery\n", false},
      {"", std::nullopt},
      {"pg_control version number:            1300\n", std::nullopt},
  };
  for (const auto& c : cases) {
    zeb.print("zeb_controldata", c.output);
    auto state = config.check_if_zeb_master_offline();
    if (c.primary) {
      ASSERT_TRUE(state.has_value()) << c.output << state.error().text();
      EXPECT_EQ(*state, *c.primary) << c.output;
    } else {
      ASSERT_FALSE(state.has_value()) << c.output;
      EXPECT_EQ(state.error().kind(), Error::Kind::ZebControlDataStatus);
      EXPECT_EQ(state.error().status(), ExitStatus::exited(1));  // grep's: no line matched
    }
  }

  // The program's own status is not judged, only grep's.
  zeb.print("zeb_controldata", "Database cluster state:               in production\n");
  zeb.exit_with("zeb_controldata", 1);
  core::log::Capture log;
  EXPECT_EQ(config.check_if_zeb_master_offline(), true);
  // The logged command is the whole shell pipeline, with the full binary path and the data
  // directory.
  EXPECT_EQ(log.messages("korvane::zeb"),
            std::vector<std::string>{"executing zeb_controldata: " + zeb.bin("zeb_controldata") +
                                     " " + pgdata() + " | grep \"Database cluster state\""});

  zeb.remove("zeb_controldata");
  // A missing program gives ZebControlData, kept apart from grep finding no line.
  EXPECT_EQ(config.check_if_zeb_master_offline().error().kind(), Error::Kind::ZebControlData);
}

// With an hour between probes the test can only finish quickly because the loop returns after the
// first failed status (exit 3) without sleeping.
TEST_F(ZebControl, ProbeLoopEndsAtOnceWhenTheFirstProbeFails) {
  config.health_check->DISABLE_HEALTH_CHECK = false;
  zeb.exit_with("zeb_ctl", 3);
  check_zeb_health(config, core::Duration::seconds(3600));
  EXPECT_EQ(zeb.calls(), (Calls{{"zeb_ctl", "-D", pgdata(), "status"}}));

  zeb.forget_calls();
  zeb.remove("zeb_ctl");
  check_zeb_health(config, core::Duration::seconds(3600));  // cannot be run: down as well
}

// Polls `done` for up to five seconds.
template <typename F>
bool eventually(F done) {
  // 500 tries 10ms apart make the five seconds; the final check covers a change during the last
  // sleep.
  for (int i = 0; i < 500; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(ZebControl, ProbeLoopKeepsAwayWhileSuspendedOrGuarded) {
  // The loop runs on its own thread with a copy of the settings; the copy shares config's
  // health_check, so the flag and guard changes below reach it.
  auto loop = std::async(std::launch::async, [settings = config] {
    check_zeb_health(settings, core::Duration::millis(10));
  });
  auto ended = [&] { return loop.wait_for(0s) == std::future_status::ready; };

  // Suspended: the loop only sleeps.
  std::this_thread::sleep_for(200ms);
  // No call in 200ms at a 10ms interval shows that fresh settings start with the probe suspended.
  EXPECT_EQ(zeb.calls(), Calls{});
  EXPECT_FALSE(ended());

  // Resumed: it probes again and again while the server is up.
  zeb.set_running(true);
  // Clearing the flag through config resumes the loop on the other thread; running was set first
  // so each status succeeds and the loop keeps going.
  config.health_check->DISABLE_HEALTH_CHECK = false;
  EXPECT_TRUE(eventually([&] { return zeb.calls().size() >= 3; }));
  EXPECT_FALSE(ended());

  {
    // Held as a start or stop holds it: no probe gets through, even one that would fail.
    std::lock_guard guard(config.health_check->HEALTH_CHECK_GUARD);
    // Set while the guard is held: any probe that got through would now fail and end the loop.
    zeb.exit_with("zeb_ctl", 3);
    zeb.forget_calls();
    std::this_thread::sleep_for(200ms);
    // No call while locked shows the loop waits on the guard instead of probing.
    EXPECT_EQ(zeb.calls(), Calls{});
  }
  // Once unlocked, the next probe exits 3 and the loop ends after that one call.
  EXPECT_TRUE(eventually(ended));
  EXPECT_EQ(zeb.calls(), (Calls{{"zeb_ctl", "-D", pgdata(), "status"}}));
}

}  // namespace
}  // namespace korvane::zeb
