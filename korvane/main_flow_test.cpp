/*
 * Tests the program's flow in three layers. prepare runs against a fresh temporary directory per
 * test, with captured output streams. exit_status is checked against a table of outcomes and the
 * log lines each must produce. main_flow runs to completion on its own Runtime, with a Recorder
 * standing in for both start-up paths.
 */
#include "korvane/main_flow.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace korvane::main_flow {
namespace {

using Variables = std::vector<core::environment::Variable>;
// A configuration that loads. Dropping KORVANE_IP, as the first test does, makes loading fail with
// a message that names ip.
const Variables kValid = {{"KORVANE_IP", "127.0.0.1"}, {"KORVANE_ZEB.REPLICA-PWD", "pw"}};

// A working directory of its own for each test.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory.
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "korvane-main-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::variant<Prepared, cli::Exit> prepare_with(std::vector<const char*> words,
                                                 const Variables& variables) {
    // The program name as argv[0], the way the parser receives it from main.
    words.insert(words.begin(), "korvane");
    return prepare(words, variables, directory_, out_, err_);
  }

  std::filesystem::path directory_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Program, AnInvalidConfigurationEndsWithStatusZeroBeforeTheCommandLineIsRead) {
  core::log::Capture capture;
  // A help request and an unknown command both get Exit{0} and print nothing, which shows the
  // command line was never parsed. Each run logs one error, hence two records.
  for (const char* word : {"--help", "grow"}) {
    auto prepared = prepare_with({word}, {{"KORVANE_ZEB.REPLICA-PWD", "pw"}});
    EXPECT_EQ(std::get<cli::Exit>(prepared), cli::Exit{0});
  }
  EXPECT_TRUE(out_.str().empty()) << "no help text: " << out_.str();
  EXPECT_TRUE(err_.str().empty()) << "no usage: " << err_.str();
  const auto records = capture.messages("korvane");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("ip"), std::string::npos) << records[0];
  EXPECT_EQ(capture.records()[0].level, core::log::Level::Error);
}

TEST_F(Program, AValidConfigurationHandsOverToTheCommandLine) {
  auto prepared = prepare_with({"add"}, kValid);
  ASSERT_TRUE(std::holds_alternative<Prepared>(prepared));
  EXPECT_EQ(std::get<Prepared>(prepared).cli, cli::Cli{cli::Commands::Add});
  EXPECT_EQ(std::get<Prepared>(prepared).config.zeb.replica_pwd, "pw");

  // An extra word is a usage error with status 2. out_ collects across calls, so its exact value
  // also shows that the earlier calls printed nothing.
  EXPECT_EQ(std::get<cli::Exit>(prepare_with({"new", "more"}, kValid)), cli::Exit{2});
  EXPECT_EQ(std::get<cli::Exit>(prepare_with({"--version"}, kValid)), cli::Exit{0});
  EXPECT_EQ(out_.str(), "korvane 1.5.3\n");
}

TEST(ExitStatus, OutcomesOfTheStartUpPath) {
  struct Case {
    std::expected<void, init::Error> outcome;
    int status;
    std::vector<std::string> records;
  };
  // Success logs nothing. Stopped logs its message yet still yields 0. Every other error logs its
  // cause chain and yields 255.
  const std::vector<Case> cases = {
      {{}, 0, {}},
      {std::unexpected(init::Error::stopped()), 0, {"node removed from cluster and stopped"}},
      {std::unexpected(init::Error::wrong_user("zeb")),
       255,
       {"please run this program as user 'zeb'"}},
      {std::unexpected(init::Error::zeb(zeb::Error::require_pg_data())),
       255,
       {"cannot start database\nCaused by:\n  -> starting requires PGDATA env var to be set"}},
  };
  for (const Case& c : cases) {
    core::log::Capture capture;
    EXPECT_EQ(exit_status(c.outcome), c.status);
    EXPECT_EQ(capture.messages("korvane"), c.records);
  }
}

// Which path ran, and what it yields.
struct Recorder {
  std::vector<std::string> ran;
  std::expected<void, init::Error> outcome;

  Paths paths() {
    // Each path records its name and the replica_pwd it received, so "found moved" shows both
    // which path ran and that run_flow's configuration reached it.
    auto path = [this](std::string name) {
      return [this, name](core::Runtime&, config::Config config) -> init::Result {
        ran.push_back(fmt::format("{} {}", name, config.zeb.replica_pwd));
        // Yields the outcome as it stands when the path runs, so setting outcome later changes
        // only the runs that follow.
        co_return outcome;
      };
    };
    return {.found = path("found"), .join = path("join")};
  }
};

int run_flow(cli::Cli cli, Recorder& recorder, const std::filesystem::path& directory) {
  core::Runtime rt(1);
  config::Config config;
  config.zeb.replica_pwd = "moved";
  std::optional<int> status;
  boost::asio::co_spawn(rt.main(), main_flow(rt, cli, config, recorder.paths(), directory),
                        [&](std::exception_ptr, int s) { status = s; });
  rt.main().run();
  // -1 marks a flow whose completion handler never ran.
  return status.value_or(-1);
}

TEST_F(Program, TheMainFlowRunsTheChosenPathAndTurnsItsOutcomeIntoTheStatus) {
  Recorder recorder;
  EXPECT_EQ(run_flow(cli::Cli{}, recorder, directory_), 0);
  // Creates an empty add_node marker. It stays for the rest of the test, yet the New command below
  // still takes the found path.
  std::ofstream(directory_ / "add_node").flush();
  EXPECT_EQ(run_flow(cli::Cli{}, recorder, directory_), 0);
  EXPECT_EQ(run_flow(cli::Cli{cli::Commands::New}, recorder, directory_), 0);
  EXPECT_EQ(recorder.ran, (std::vector<std::string>{"found moved", "join moved", "found moved"}));

  recorder.outcome = std::unexpected(init::Error::http_server(core::make_cause(core::OsError(98))));
  core::log::Capture capture;
  EXPECT_EQ(run_flow(cli::Cli{cli::Commands::Add}, recorder, directory_), 255);
  EXPECT_EQ(recorder.ran.back(), "join moved");
  EXPECT_EQ(
      capture.messages("korvane"),
      std::vector<std::string>{
          "error starting http server\nCaused by:\n  -> Address already in use (os error 98)"});
}

}  // namespace
}  // namespace korvane::main_flow
