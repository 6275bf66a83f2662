/*
 * Checks how parse maps argument lists to a subcommand or an exit status, and what it prints on
 * each stream. Then, in a temporary directory per test, it checks how Cli::command combines the
 * subcommand with the marker file, and how cluster_initialized creates the marker, truncates it or
 * fails to create it. The fixture's directory is always passed explicitly, so no test reads or
 * changes the process's working directory.
 */
#include "korvane/cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace korvane::cli {
namespace {

struct Parsed {
  std::variant<Cli, Exit> result;
  std::string out;
  std::string err;
};

// The program name goes first because parse, like argv, treats the first word as the name and not
// as an argument.
Parsed run(std::vector<const char*> words) {
  words.insert(words.begin(), "korvane");
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse(words, out, err);
  return {result, out.str(), err.str()};
}

TEST(ParseCommandLine, SubcommandsAndTheirAbsence) {
  EXPECT_EQ(run({}).result, (std::variant<Cli, Exit>(Cli{})));
  EXPECT_EQ(run({"new"}).result, (std::variant<Cli, Exit>(Cli{Commands::New})));
  EXPECT_EQ(run({"add"}).result, (std::variant<Cli, Exit>(Cli{Commands::Add})));
}

TEST(ParseCommandLine, UsageErrorsEndWithStatusTwoAndTheUsageOnStandardError) {
  const std::vector<std::vector<const char*>> cases = {
      {"grow"}, {"new", "extra"}, {"new", "add"}, {"--verbose"}, {"add", "-x"}, {"help", "grow"},
  };
  // The cases are an unknown subcommand, a stray positional, two subcommands, unknown options at
  // both levels and an unknown help topic. Each must fail the same way, with nothing on standard
  // output.
  for (const auto& words : cases) {
    const Parsed parsed = run(words);
    SCOPED_TRACE(words.front());
    EXPECT_EQ(parsed.result, (std::variant<Cli, Exit>(Exit{2})));
    EXPECT_TRUE(parsed.out.empty()) << parsed.out;
    EXPECT_NE(parsed.err.find("Usage: korvane"), std::string::npos) << parsed.err;
  }
}

TEST(ParseCommandLine, VersionNamesTheProgramAndItsVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const Parsed parsed = run({flag});
    EXPECT_EQ(parsed.result, (std::variant<Cli, Exit>(Exit{0})));
    EXPECT_EQ(parsed.out, "korvane 1.5.3\n");
    EXPECT_TRUE(parsed.err.empty());
  }
}

TEST(ParseCommandLine, HelpOptionAndHelpSubcommandPrintTheHelpAndEndWithStatusZero) {
  for (const auto& words : std::vector<std::vector<const char*>>{{"--help"}, {"-h"}, {"help"}}) {
    const Parsed parsed = run(words);
    EXPECT_EQ(parsed.result, (std::variant<Cli, Exit>(Exit{0})));
    EXPECT_NE(parsed.out.find(kAbout), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find(kNewHelp), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find(kAddHelp), std::string::npos) << parsed.out;
    EXPECT_TRUE(parsed.err.empty());
  }
  // Help for one subcommand is reached both through the help subcommand and through the
  // subcommand's own flag, and both forms name it as "korvane add".
  for (const auto& words :
       std::vector<std::vector<const char*>>{{"help", "add"}, {"add", "--help"}}) {
    const Parsed parsed = run(words);
    EXPECT_EQ(parsed.result, (std::variant<Cli, Exit>(Exit{0})));
    EXPECT_NE(parsed.out.find(kAddHelp), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("korvane add"), std::string::npos) << parsed.out;
  }
}

// A working directory of its own for each test.
class MarkerFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "korvane-cli-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the name of the
    // directory it created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path marker() const { return directory_ / "add_node"; }

  std::filesystem::path directory_;
};

TEST_F(MarkerFile, ChoosesThePathFromTheSubcommandOrTheMarker) {
  const Cli none{};
  const Cli found{Commands::New};
  const Cli join{Commands::Add};
  EXPECT_FALSE(none.command(directory_));
  EXPECT_FALSE(found.command(directory_));
  EXPECT_TRUE(join.command(directory_));

  // The link points at a name that is never created, so stat through it fails and the node founds.
  std::filesystem::create_symlink(directory_ / "nowhere", marker());
  EXPECT_FALSE(none.command(directory_)) << "a dangling link cannot be read";
  std::filesystem::remove(marker());

  std::filesystem::create_directory(marker());
  EXPECT_TRUE(none.command(directory_)) << "any kind of file counts";
  std::filesystem::remove(marker());

  // The link now resolves to a regular file, so stat through it succeeds.
  std::ofstream(directory_ / "target").put('x');
  std::filesystem::create_symlink(directory_ / "target", marker());
  EXPECT_TRUE(none.command(directory_));
  EXPECT_FALSE(found.command(directory_)) << "new founds whatever the marker says";
  EXPECT_TRUE(join.command(directory_));
}

TEST_F(MarkerFile, IsCreatedEmptyAndTruncatedWhenPresent) {
  // With umask 022 the requested 0666 becomes 0644, the mode checked below. The previous mask is
  // restored right after so later tests are unaffected.
  const mode_t old_mask = ::umask(022);
  cluster_initialized(directory_);
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat(marker().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_TRUE(Cli{}.command(directory_));

  // Non-empty contents let the test confirm that a second call truncates the file rather than
  // leaving it as it was.
  std::ofstream(marker()) << "left over";
  cluster_initialized(directory_);
  EXPECT_EQ(std::filesystem::file_size(marker()), 0u);
}

TEST_F(MarkerFile, AFailureIsOnlyLogged) {
  // A directory in the marker's place makes open fail; the test checks that the failure is only
  // logged and that the directory is left alone.
  std::filesystem::create_directory(marker());
  core::log::Capture capture;
  cluster_initialized(directory_);
  EXPECT_EQ(capture.messages("korvane::cli"),
            std::vector<std::string>{"cannot create init file: Is a directory (os error 21)"});
  EXPECT_TRUE(std::filesystem::is_directory(marker()));
}

}  // namespace
}  // namespace korvane::cli
