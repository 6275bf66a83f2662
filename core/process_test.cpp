#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace core::process {
namespace {

TEST(Process, RunReportsHowTheProgramEnded) {
  struct Case {
    Command command;
    ExitStatus status;
  };
  Case cases[] = {
      {{"true", {}}, ExitStatus::exited(0)},
      {{"sh", {"-c", "exit 3"}}, ExitStatus::exited(3)},
      {{"/bin/sh", {"-c", "kill -9 $$"}}, ExitStatus::signaled(SIGKILL)},
      // The arguments reach the program as they are: no shell splits or expands them.
      {{"sh", {"-c", "[ \"$1\" = 'a b;$HOME' ] && [ $# = 1 ]", "sh", "a b;$HOME"}},
       ExitStatus::exited(0)},
  };
  for (auto& c : cases) {
    const std::string shown = c.command.program;
    auto status = run(std::move(c.command));
    ASSERT_TRUE(status.has_value()) << shown;
    EXPECT_EQ(*status, c.status) << shown;
  }
}

TEST(Process, WaitForReturnsNothingWhileTheProgramRunsAndItsStatusOnceItEnded) {
  // cat runs until its input closes.
  auto child = spawn({"cat", {}, Stdio::piped(), Stdio::null()});
  ASSERT_TRUE(child.has_value());
  auto running = child->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  child->stdin_pipe() = Fd();
  auto ended = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, ExitStatus::exited(0));
  EXPECT_EQ(child->wait_for(std::chrono::seconds(1)).error().code(), ECHILD);

  auto failing = spawn({"sh", {"-c", "exit 3"}});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->wait_for(std::chrono::seconds(30)).value(), ExitStatus::exited(3));
}

TEST(Process, AProgramThatCannotBeRunIsAnError) {
  auto missing = run({"/nonexistent/program", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(run({"no-such-program-on-the-path", {}}).error().code(), ENOENT);
  EXPECT_EQ(run({"/etc/passwd", {}}).error().code(), EACCES);  // not executable
}

TEST(Process, OutputCollectsBothStreamsWhateverTheirSize) {
  // More than a pipe holds on each stream, written in turn, so that reading only one of them
  // at a time would deadlock.
  auto out = output({"sh",
                     {"-c",
                      "i=0; while [ $i -lt 2000 ]; do echo out-line-$i; echo err-line-$i >&2; "
                      "i=$((i+1)); done; exit 4"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, ExitStatus::exited(4));
  EXPECT_TRUE(out->out.starts_with("out-line-0\nout-line-1\n"));
  EXPECT_TRUE(out->out.ends_with("out-line-1999\n"));
  EXPECT_TRUE(out->err.ends_with("err-line-1999\n"));
  EXPECT_EQ(out->out.find("err"), std::string::npos);
}

TEST(Process, OneProgramsOutputFeedsAnothersInput) {
  auto producer =
      spawn({"printf", {"a\\nneedle 1\\nb\\nneedle 2\\n"}, Stdio::inherit(), Stdio::piped()});
  ASSERT_TRUE(producer.has_value());
  auto grep = output({"grep", {"needle"}, Stdio::from(std::move(producer->stdout_pipe()))});
  ASSERT_TRUE(grep.has_value());
  EXPECT_EQ(grep->out, "needle 1\nneedle 2\n");
  EXPECT_EQ(grep->status, ExitStatus::exited(0));
  EXPECT_EQ(producer->wait(), ExitStatus::exited(0));
}

TEST(Process, NullAndPipedInput) {
  // /dev/null as input: the program sees the end at once.
  auto empty = output({"wc", {"-c"}, Stdio::null()});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "0\n");

  auto cat = spawn({"cat", {}, Stdio::piped(), Stdio::null()});
  ASSERT_TRUE(cat.has_value());
  ASSERT_EQ(::write(cat->stdin_pipe().get(), "x", 1), 1);
  cat->stdin_pipe() = Fd();  // the end of its input
  EXPECT_EQ(cat->wait(), ExitStatus::exited(0));
}

TEST(Process, ChildrenStartWithTheDefaultActionForSigpipe) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGPIPE, &ignore, &before);
  // `yes` writes into a pipe that `head` closes early: it must die of SIGPIPE, not spin.
  auto yes = spawn({"yes", {}, Stdio::inherit(), Stdio::piped()});
  ASSERT_TRUE(yes.has_value());
  auto head = output({"head", {"-n", "1"}, Stdio::from(std::move(yes->stdout_pipe()))});
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->out, "y\n");
  EXPECT_EQ(yes->wait(), ExitStatus::signaled(SIGPIPE));
}

}  // namespace
}  // namespace core::process
