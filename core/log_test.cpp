/*
 * Tests the logger, from its pure parts to the process-wide state. format_record and
 * colour_allowed are checked against fixed cases, and Filter::parse against directive and regex
 * specs. The global logger is then tested through standard error redirected to a temporary file,
 * or through a Capture. Tests that touch global state derive from LogTest, which restores the
 * errors-only filter afterwards. Padding is either ignored or controlled, because the width
 * carries over from earlier records in the same process. The thread tests check that records
 * arrive whole and in each thread's order, and that enabled() keeps working while the filter is
 * replaced.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

namespace core::log {
namespace {

using L = Level;

// The logger is process-wide; every test leaves it with the default filter.
class LogTest : public ::testing::Test {
 protected:
  // The same filter the logger starts with, so the next test begins with errors only.
  void TearDown() override { set_filter(""); }
};

// Sends standard error to a temporary file while alive; text() ends the redirection.
class StderrToFile {
 public:
  StderrToFile() : file_(std::tmpfile()) {
    // Flushed first, so anything still buffered goes to the real standard error and not the file.
    std::fflush(stderr);
    // Keeps a duplicate of the original descriptor for restore().
    saved_ = dup(STDERR_FILENO);
    // Descriptor 2 now refers to the temporary file, so the logger's fwrite on stderr lands there.
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    std::fclose(file_);
  }

  // What was written, without colour sequences (the test binary may run on a terminal).
  std::string text() {
    restore();
    // file_ and descriptor 2 share one file offset, which sits at the end after the writes, so
    // reading starts again from the beginning.
    std::fseek(file_, 0, SEEK_SET);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    // Strips sequences such as ESC[31m and ESC[0m.
    return std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
  }

 private:
  void restore() {
    // A negative saved_ means already restored, so text() followed by the destructor restores only
    // once.
    if (saved_ < 0)
      return;
    // Flushed before switching back, so buffered bytes still reach the file.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line feed yields no empty last entry.
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The text with the padding before " > " taken out, for tests that do not check it: the width
// depends on what the process printed before.
std::string unpadded(const std::string& text) {
  // Every record has at least one blank before '>', so exactly one is kept.
  return std::regex_replace(text, std::regex(" +> "), " > ");
}

using Row = std::tuple<Level, std::string, std::string>;
// Record declares no comparison, so the tests compare tuples instead.
std::vector<Row> rows(const std::vector<Record>& records) {
  std::vector<Row> out;
  for (const auto& r : records)
    out.emplace_back(r.level, r.target, r.message);
  return out;
}

TEST(LogFormat, RecordLayout) {
  struct Case {
    Level level;
    std::string_view target, message;
    std::size_t width;
    std::string_view expected;
  };
  // Width 14 for the seven-character "korvane" gives seven blanks before " > "; width 4 is
  // narrower than its target, which is written whole with no padding.
  const Case cases[] = {
      {L::Error, "korvane", "boom", 7, " ERROR korvane > boom\n"},
      {L::Warn, "korvane", "w", 14, " WARN  korvane        > w\n"},
      {L::Info, "tarvo::cluster", "leader@1 elected", 14,
       " INFO  tarvo::cluster > leader@1 elected\n"},
      {L::Debug, "a", "", 3, " DEBUG a   > \n"},
      {L::Trace, "tarvo::udp::socket", "narrower width never cuts", 4,
       " TRACE tarvo::udp::socket > narrower width never cuts\n"},
      {L::Error, "korvane", "cannot start database\nCaused by:\n  -> no such file", 9,
       " ERROR korvane   > cannot start database\nCaused by:\n  -> no such file\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(c.level, c.target, c.message, c.width, false), c.expected);
  }
}

TEST(LogFormat, ColourWrapsLevelAndTargetOnly) {
  // Width 10 and a seven-character target give three blanks after the reset sequence, plus the one
  // from " > ".
  EXPECT_EQ(format_record(L::Error, "korvane", "boom", 10, true),
            " \x1b[31mERROR\x1b[0m \x1b[1mkorvane\x1b[0m    > boom\n");
  EXPECT_EQ(format_record(L::Info, "k", "m", 1, true),
            " \x1b[32mINFO \x1b[0m \x1b[1mk\x1b[0m > m\n");
}

TEST(LogFormat, ColourAllowed) {
  struct Case {
    bool terminal;
    const char* term;
    const char* no_color;
    bool allowed;
  };
  const Case cases[] = {
      {true, "xterm-256color", nullptr, true},
      {true, "xterm", "", true},
      {false, "xterm", nullptr, false},
      {true, "dumb", nullptr, false},
      {true, nullptr, nullptr, false},
      {true, "", nullptr, false},
      {true, "xterm", "1", false},
  };
  for (const auto& c : cases) {
    // Unset values are printed as words, since a null char pointer cannot be streamed.
    EXPECT_EQ(colour_allowed(c.terminal, c.term, c.no_color), c.allowed)
        << c.terminal << " TERM=" << (c.term ? c.term : "(unset)")
        << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
  }
}

TEST(LogFilter, Directives) {
  struct Check {
    Level level;
    std::string_view target;
    bool passes;
  };
  struct Case {
    std::string_view spec;
    std::vector<Check> checks;
    std::size_t problems = 0;
  };
  // What an empty or all-invalid spec gives: Error passes, Warn does not.
  const std::vector<Check> errors_only = {{L::Error, "korvane", true}, {L::Warn, "korvane", false}};
  // In the long invalid spec seven pieces fail: "=info" and "tarvo=" lack a side, "a=b=c" has
  // level "b=c", and "tar vo", "tarvo:udp", "tarvo::" and "::tarvo" are no paths. Only
  // korvane=debug remains, so tarvo, which no path covers, gets off.
  const Case cases[] = {
      {"", errors_only},
      {" , ", errors_only},
      {"info",
       {{L::Info, "tarvo::udp", true}, {L::Debug, "tarvo::udp", false}, {L::Error, "x", true}}},
      {"DeBuG", {{L::Debug, "x", true}, {L::Trace, "x", false}}},
      {"tarvo=debug",
       {{L::Debug, "tarvo", true},
        {L::Debug, "tarvo::udp::socket", true},
        {L::Trace, "tarvo::udp::socket", false},
        {L::Debug, "tarvoX", false},
        {L::Error, "korvane", false}}},
      // the longest matching path decides, whatever the order
      {"tarvo=warn,tarvo::udp=trace",
       {{L::Trace, "tarvo::udp::socket", true},
        {L::Info, "tarvo::cluster", false},
        {L::Warn, "tarvo::cluster", true},
        {L::Info, "tarvo::udpx", false}}},
      {"tarvo::udp=trace,tarvo=warn", {{L::Trace, "tarvo::udp", true}, {L::Info, "tarvo", false}}},
      {"info,tarvo::udp=off", {{L::Error, "tarvo::udp::sender", false}, {L::Info, "tarvo", true}}},
      // a path without level enables everything below it
      {"warn,tarvo::udp",
       {{L::Trace, "tarvo::udp", true},
        {L::Trace, "tarvo::udp::sender", true},
        {L::Info, "korvane", false},
        {L::Warn, "korvane", true}}},
      {"off", {{L::Error, "korvane", false}}},
      // a later directive for the same scope replaces the earlier one
      {"debug,info", {{L::Debug, "x", false}, {L::Info, "x", true}}},
      {"tarvo=trace,tarvo=error", {{L::Warn, "tarvo", false}, {L::Error, "tarvo", true}}},
      {" tarvo = DEBUG ,,korvane::zeb ",
       {{L::Debug, "tarvo", true}, {L::Trace, "korvane::zeb", true}, {L::Error, "korvane", false}}},
      // invalid directives are skipped, the rest applies
      {"tarvo=loud,info", {{L::Info, "tarvo", true}, {L::Debug, "tarvo", false}}, 1},
      {"=info,a=b=c,tar vo,tarvo:udp,tarvo::,::tarvo,tarvo=,korvane=debug",
       {{L::Debug, "korvane", true}, {L::Error, "tarvo", false}},
       7},
      // nothing valid left: as if unset
      {"bogus=x", errors_only, 1},
      {"/leader", errors_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "filter \"" << c.spec << "\"");
    // Each case parses a Filter of its own; the global logger is not touched.
    const auto filter = Filter::parse(c.spec);
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter.enabled(check.level, check.target), check.passes)
          << level_text(check.level) << " " << check.target;
    }
    // Each skipped directive or regex counts as one problem.
    EXPECT_EQ(filter.problems().size(), c.problems);
  }
}

TEST(LogFilter, MessageExpression) {
  struct Case {
    std::string_view spec;
    std::string message;
    bool accepted;
    std::size_t problems = 0;
  };
  // A hundred thousand letters, long enough that the match time must stay linear for the case to
  // finish.
  const std::string as(100'000, 'a');
  // "info/a/b" looks for "a/b". "info/" has no regex and accepts everything. "[" and "a(" fail to
  // compile, count as problems and leave every message accepted. RE2 refuses the stacked repeats
  // the same way, so the n's followed by y pass.
  const Case cases[] = {
      {"info", "anything", true},
      {"info/leader@\\d+", "new leader@3 elected", true},
      {"info/leader@\\d+", "leader@x", false},
      {"info/^elected", "leader elected", false},
      {"info/a/b", "xa/by", true},
      {"info/Caused by", "cannot start\nCaused by:\n  -> x", true},
      {"info/", "anything", true},
      {"info/[", "anything", true, 1},
      {"info/a(", "anything", true, 1},
      // Nested repeats and long messages: the match must end, whatever the expression.
      {"info/(a+)+b", as.substr(0, 64) + "c", false},
      {"info/(a+)+b", as.substr(0, 64) + "b", true},
      {"info/(a|a)*b", as.substr(0, 64) + "c", false},
      {"info/(ab|a)*c", as + "x", false},
      {"info/(ab|a)*c", as + "c", true},
      // Stacked repeats are refused rather than read as nested ones.
      {"info/n**++++++++++++++++++++++++x", std::string(20, 'n') + "y", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "filter \"" << c.spec << "\"");
    // A copy that ends exactly where the text does, so that a sanitizer sees any read past it.
    const auto exact = std::make_unique<char[]>(c.spec.size());
    std::ranges::copy(c.spec, exact.get());
    const auto filter = Filter::parse(std::string_view(exact.get(), c.spec.size()));
    EXPECT_EQ(filter.accepts(c.message), c.accepted) << c.message.substr(0, 80);
    EXPECT_EQ(filter.problems().size(), c.problems);
    // The part before the slash is always "info", so Info passes whatever became of the regex.
    EXPECT_TRUE(filter.enabled(L::Info, "korvane"));
  }
}

TEST_F(LogTest, FilterFromEnvironment) {
  const char* saved = std::getenv("KORVANE_LOG");
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  setenv("KORVANE_LOG", "tarvo=debug", 1);
  init_from_env();
  EXPECT_TRUE(enabled(L::Debug, "tarvo::udp"));
  // tarvo=debug sets no bare level, so korvane gets off.
  EXPECT_FALSE(enabled(L::Debug, "korvane"));

  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    if (unset_or_empty == nullptr) {
      unsetenv("KORVANE_LOG");
    } else {
      setenv("KORVANE_LOG", unset_or_empty, 1);
    }
    init_from_env();
    EXPECT_TRUE(enabled(L::Error, "tarvo::udp"));
    EXPECT_FALSE(enabled(L::Warn, "tarvo::udp"));
  }

  // Puts the variable back as it was for the tests that follow.
  if (old) {
    setenv("KORVANE_LOG", old->c_str(), 1);
  } else {
    unsetenv("KORVANE_LOG");
  }
}

TEST_F(LogTest, WritesOnlyWhatTheFilterPasses) {
  // Info passes for most targets, tarvo and below need Warn, and every message must contain
  // "leader".
  set_filter("info,tarvo=warn/leader");
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  StderrToFile err;
  write(L::Info, "korvane", "leader elected");
  // "other" fails the regex.
  write(L::Info, "korvane", "other");
  // Info is below the Warn that tarvo needs.
  write(L::Info, "tarvo::udp", "leader");
  KLOG_WARN("tarvo::udp", "leader@{}", 3);
  // Debug is disabled, so the macro never evaluates its arguments and count() is not called.
  KLOG_DEBUG("korvane", "leader {}", count());
  EXPECT_EQ(unpadded(err.text()),
            " INFO  korvane > leader elected\n WARN  tarvo::udp > leader@3\n");
  EXPECT_EQ(formatted, 0) << "a disabled record must not be formatted";
}

// Every run takes targets longer than any printed before in this process (the other tests'
// are short), so that its first record sets the width even when the suite runs in one process.
TEST_F(LogTest, PaddingGrowsWithTheLongestTarget) {
  // With repeated runs in one process the first run uses 100 characters, the second 200, and so
  // on.
  static std::size_t runs = 0;
  const std::size_t length = 100 * ++runs;
  const std::string long_target(length, 'l'), longer_target(length + 20, 'm');
  set_filter("info");
  StderrToFile err;
  // With length 100 the width becomes 100 here, and this record has no padding.
  KLOG_INFO(long_target, "first");
  // The width grows to 120; again no padding.
  KLOG_INFO(longer_target, "second");
  // "short" has five characters, so it gets 115 blanks, that is length + 15.
  KLOG_INFO("short", "third");
  // The shorter long target now gets 20 blanks, and the message's continuation lines stay as
  // written.
  KLOG_ERROR(long_target, "failed\nCaused by:\n  -> cause");
  EXPECT_EQ(err.text(), " INFO  " + long_target + " > first\n" +                             //
                            " INFO  " + longer_target + " > second\n" +                      //
                            " INFO  short" + std::string(length + 15, ' ') + " > third\n" +  //
                            " ERROR " + long_target + std::string(20, ' ') +
                            " > failed\nCaused by:\n  -> cause\n");
}

TEST_F(LogTest, InvalidFilterIsReportedOnceWhateverTheFilter) {
  StderrToFile err;
  // Both the bad level and the bad regex are reported; no valid directive remains, so only errors
  // pass, yet both Warn records are written.
  set_filter("tarvo=loud/[");
  const auto out = lines(unpadded(err.text()));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with(" WARN  core::log > invalid log directive 'tarvo=loud' skipped"))
      << out[0];
  EXPECT_TRUE(out[1].starts_with(" WARN  core::log > invalid log message filter '[' ignored"))
      << out[1];
  EXPECT_TRUE(enabled(L::Error, "tarvo"));
  EXPECT_FALSE(enabled(L::Warn, "tarvo"));
}

TEST_F(LogTest, CaptureTakesEveryRecordWhateverTheFilter) {
  // This filter alone would refuse every record the capture below takes.
  set_filter("error/never");
  {
    Capture capture;
    // The capture makes enabled() use the everything filter.
    EXPECT_TRUE(enabled(L::Trace, "tarvo"));
    KLOG_TRACE("tarvo", "t{}", 1);
    KLOG_ERROR("korvane", "e");
    write(L::Debug, "tarvo::udp", "d");
    // The bad directive's warning goes into the capture; the new filter is installed but not yet
    // active.
    set_filter("debug,bad=level");
    EXPECT_EQ(
        rows(capture.records()),
        (std::vector<Row>{{L::Trace, "tarvo", "t1"},
                          {L::Error, "korvane", "e"},
                          {L::Debug, "tarvo::udp", "d"},
                          {L::Warn, "core::log", "invalid log directive 'bad=level' skipped"}}));
    EXPECT_EQ(capture.messages("tarvo"), std::vector<std::string>{"t1"});
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  // the filter set while capturing applies from now on
  EXPECT_TRUE(enabled(L::Debug, "tarvo"));
  // "debug" gives a bare level of Debug, so Trace is refused again.
  EXPECT_FALSE(enabled(L::Trace, "tarvo"));
}

constexpr int kThreads = 8;
constexpr int kPerThread = 300;

// Thread t logs from target "t" followed by t x's, so that the padding changes under way; its
// messages are "t-i-" and a long run of one letter.
void log_from_threads() {
  // The jthreads join when this vector is destroyed at the end of the function, so every record
  // has been logged on return.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string target = "t" + std::string(t, 'x');
      // Long payloads make a record that mixed with another show up as a broken line.
      const std::string payload(400, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i)
        KLOG_INFO(target, "{}-{}-{}", t, i, payload);
    });
  }
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  set_filter("info");
  StderrToFile err;
  log_from_threads();
  const auto out = lines(err.text());
  // One line per record: a mixed write would change the count or break the pattern below.
  ASSERT_EQ(out.size(), std::size_t{kThreads * kPerThread});
  const std::regex line(R"( INFO  (tx*) *> (\d+)-(\d+)-([a-z]+))");
  std::vector<int> next(kThreads, 0);
  for (const auto& text : out) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int t = std::stoi(m[2]);
    // Thread t writes a target of t + 1 characters, so the target length must agree with the
    // thread number in the message.
    ASSERT_EQ(m[1].length(), t + 1) << text;
    // Each thread's sequence numbers must come in order.
    ASSERT_EQ(std::stoi(m[3]), next[t]++) << text;
    ASSERT_EQ(m[4].str(), std::string(400, static_cast<char>('a' + t))) << text;
  }
}

TEST_F(LogTest, CaptureKeepsEachThreadsOrder) {
  Capture capture;
  log_from_threads();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), std::size_t{kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    // No filter is set here: the capture takes the Info records anyway, and the target length
    // minus one gives the thread.
    const int t = static_cast<int>(r.target.size()) - 1;
    ASSERT_EQ(r.message, fmt::format("{}-{}-{}", t, next[t]++, std::string(400, 'a' + t)));
  }
}

TEST_F(LogTest, FilterCanChangeWhileThreadsAsk) {
  set_filter("info");
  // Both filters pass Info from tarvo::udp ("info" as the bare level, "tarvo=debug" by path), so a
  // single refusal would mean enabled() read something other than a complete installed filter.
  std::atomic<bool> rejected = false;
  {
    std::vector<std::jthread> askers;
    for (int t = 0; t < 4; ++t) {
      askers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (!enabled(L::Info, "tarvo::udp"))
            rejected = true;
        }
      });
    }
    // Each set_filter adds a filter to the installed deque and moves active while the askers are
    // reading it.
    for (int i = 0; i < 200; ++i)
      set_filter(i % 2 == 0 ? "tarvo=debug" : "info");
  }
  // The end of the block requests stop and joins the askers, so rejected no longer changes here.
  EXPECT_FALSE(rejected);
}

}  // namespace
}  // namespace core::log
