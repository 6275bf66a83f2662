/*
 * Checks text, debug form and success of built statuses, and that run_child, which forks, runs a
 * body and decodes waitpid's report, yields statuses equal to built ones.
 */
#include "core/exit_status.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace core {
namespace {

// Runs `body` in a child process and returns how the child ended, as waitpid reports it.
template <class F>
ExitStatus run_child(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    // _exit ends the child with code 0 when the body returns, without running the test framework's
    // teardown in it.
    body();
    _exit(0);
  }
  int status = 0;
  // With options 0 only ended children are reported, never stopped ones.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return ExitStatus::from_wait_status(status);
}

TEST(ExitStatus, TextsAndSuccess) {
  struct Case {
    ExitStatus status;
    const char* text;
    const char* debug;
    bool success;
  };
  // The last case uses a real-time signal, which has no name, so its text stops after the number.
  const Case cases[] = {
      {ExitStatus::exited(0), "exit status: 0", "ExitStatus { code: 0 }", true},
      {ExitStatus::exited(1), "exit status: 1", "ExitStatus { code: 1 }", false},
      {ExitStatus::exited(255), "exit status: 255", "ExitStatus { code: 255 }", false},
      {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)",
       "ExitStatus { signal: 9, core_dumped: false }", false},
      {ExitStatus::signaled(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)",
       "ExitStatus { signal: 11, core_dumped: true }", false},
      {ExitStatus::signaled(SIGRTMIN + 2), "signal: 36",
       "ExitStatus { signal: 36, core_dumped: false }", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.status), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.status), c.debug);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

TEST(ExitStatus, DecodesWhatWaitpidReports) {
  auto exited = run_child([] { _exit(3); });
  EXPECT_EQ(exited, ExitStatus::exited(3));
  EXPECT_EQ(exited.code(), 3);
  EXPECT_EQ(exited.signal(), std::nullopt);

  // SIGKILL cannot be caught, so the child never reaches _exit and ends by the signal without a
  // core.
  auto killed = run_child([] { raise(SIGKILL); });
  EXPECT_EQ(killed.code(), std::nullopt);
  EXPECT_EQ(killed.signal(), SIGKILL);
  EXPECT_FALSE(killed.core_dumped());
  EXPECT_EQ(killed.text(), "signal: 9 (SIGKILL)");

  EXPECT_TRUE(run_child([] {}).success());
}

}  // namespace
}  // namespace core
