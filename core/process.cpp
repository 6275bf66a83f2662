/*
 * Starts child programs with posix_spawnp and owns what they leave behind: descriptors through Fd,
 * and the process id through Child. spawn uses a one-shot Spawner that turns each Stdio of a
 * Command into file actions. The Spawner hands the parent's pipe ends to the Child and holds the
 * child's ends in held_ until posix_spawnp has returned; its destruction then closes them in the
 * parent. run and output are built on spawn: run waits for the child, while output pipes stdout
 * and stderr and drains both with poll before waiting. A wait that ends or fails sets pid_ to -1,
 * so the destructor waits only for a child nobody has reaped.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

// Passed as posix_spawnp's last argument, so the child gets this process's current environment.
extern char** environ;

namespace core::process {

// A negative fd_ marks an empty or released Fd, so a moved-from Fd closes nothing.
Fd::~Fd() {
  if (fd_ >= 0)
    ::close(fd_);
}

Stdio Stdio::from(Fd fd) {
  Stdio stdio(Kind::From);
  stdio.fd_ = std::move(fd);
  return stdio;
}

// other.pid_ becomes -1, so the moved-from Child's destructor does not wait for the process this
// one now owns.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  // Closed pipes end a child that still reads or writes them (EOF, SIGPIPE).
  in_ = Fd();
  out_ = Fd();
  err_ = Fd();
  // wait's error is dropped here because a destructor has nowhere to report it; a pid of -1
  // (already waited for, failed or moved from) skips the wait.
  if (pid_ > 0)
    (void)wait();
}

// ECHILD for a Child already waited for or moved from. EINTR is retried; any other waitpid error
// also clears pid_, so neither a later call nor the destructor tries again.
std::expected<ExitStatus, OsError> Child::wait() {
  if (pid_ <= 0)
    return std::unexpected(OsError(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return std::unexpected(OsError::last());
    }
  }
  pid_ = -1;
  return ExitStatus::from_wait_status(status);
}

// Polls with WNOHANG until the deadline; a zero limit still polls once, because the deadline check
// comes after the first waitpid. A timeout leaves pid_ set, so the caller may wait again.
std::expected<std::optional<ExitStatus>, OsError> Child::wait_for(
    std::chrono::milliseconds limit) {
  if (pid_ <= 0)
    return std::unexpected(OsError(ECHILD));
  // Polled: the callers wait seconds on programs that mostly end within the first poll.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // waitpid returns 0 while the child still runs, which falls through to the deadline check.
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      return ExitStatus::from_wait_status(status);
    }
    // EINTR is not an end: it goes on to the deadline check and the sleep like a still-running
    // child.
    if (ended < 0 && errno != EINTR) {
      pid_ = -1;
      return std::unexpected(OsError::last());
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::optional<ExitStatus>();
    std::this_thread::sleep_for(kPoll);
  }
}

// Turns a Command into posix_spawn's file actions and attributes, and keeps the descriptors that
// must stay open until the child has started.
class Spawner {
 public:
  Spawner() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~Spawner() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  std::expected<Child, OsError> spawn(Command command) {
    // The daemon may block or ignore signals for itself; its children start clean.
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &pipe);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Streams are arranged as in, out, err; on an early return, pipes already made are closed by
    // these Fds and by held_ when the Spawner is destroyed.
    Fd in, out, err;
    if (auto r = stream(command.in, STDIN_FILENO, in); !r)
      return std::unexpected(r.error());
    if (auto r = stream(command.out, STDOUT_FILENO, out); !r)
      return std::unexpected(r.error());
    if (auto r = stream(command.err, STDERR_FILENO, err); !r)
      return std::unexpected(r.error());

    // argv[0] is the program as given, then the arguments, then the null terminator posix_spawnp
    // requires; the pointers stay valid because command is owned here until the call returns.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(command.program.data());
    for (auto& arg : command.args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp reports failure as its return value, not through errno, hence OsError(error)
    // below.
    const int error = ::posix_spawnp(&pid, command.program.c_str(), &actions_, &attributes_,
                                     argv.data(), environ);
    if (error != 0)
      return std::unexpected(OsError(error));
    Child child(pid);
    child.in_ = std::move(in);
    child.out_ = std::move(out);
    child.err_ = std::move(err);
    return child;
  }

 private:
  // Arranges stream `target` of the child; `parent_end` receives the parent's end of a pipe.
  std::expected<void, OsError> stream(Stdio& stdio, int target, Fd& parent_end) {
    const bool input = target == STDIN_FILENO;
    switch (stdio.kind_) {
      case Stdio::Kind::Inherit:
        return {};
      case Stdio::Kind::Null:
        ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                           input ? O_RDONLY : O_WRONLY, 0);
        return {};
      // pipe2 marks both ends close-on-exec. dup2 in the child gives the target a copy without
      // that flag, so only descriptor 0, 1 or 2 survives exec.
      case Stdio::Kind::Piped: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0)
          return std::unexpected(OsError::last());
        Fd read_end(ends[0]);
        Fd write_end(ends[1]);
        Fd& child_end = input ? read_end : write_end;
        ::posix_spawn_file_actions_adddup2(&actions_, child_end.get(), target);
        // For stdin the child reads read_end and the parent keeps write_end; for stdout or stderr
        // it is the other way round.
        parent_end = std::move(input ? write_end : read_end);
        held_[target] = std::move(child_end);
        return {};
      }
      // The caller's descriptor moves into held_ and is closed in the parent after the start.
      // Otherwise a reader such as grep fed by another child's output would never see the end,
      // because the parent would still hold a write-capable reference to that pipe.
      case Stdio::Kind::From:
        ::posix_spawn_file_actions_adddup2(&actions_, stdio.fd_.get(), target);
        held_[target] = std::move(stdio.fd_);
        return {};
    }
    return {};
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::array<Fd, 3> held_;  // the child's ends, closed in the parent once it has started
};

// The temporary Spawner lives until the returned Child is built, so held_ closes the child's ends
// only after posix_spawnp has returned.
std::expected<Child, OsError> spawn(Command command) {
  return Spawner().spawn(std::move(command));
}

std::expected<ExitStatus, OsError> run(Command command) {
  auto child = spawn(std::move(command));
  if (!child)
    return std::unexpected(child.error());
  return child->wait();
}

namespace {

// Reads both pipes until each has reached its end.
std::expected<void, OsError> drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together, so a child blocked on a full stderr pipe is served even while
  // stdout is quiet; reading one stream to its end first could deadlock.
  std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(OsError::last());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return std::unexpected(OsError::last());
      if (n == 0) {
        // At end of file (also after POLLHUP, where read returns 0) the stream stops counting
        // towards open; the loop ends when both have ended.
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return {};
}

}  // namespace

std::expected<Output, OsError> output(Command command) {
  command.out = Stdio::piped();
  command.err = Stdio::piped();
  auto child = spawn(std::move(command));
  if (!child)
    return std::unexpected(child.error());
  std::string out;
  std::string err;
  // Draining comes before waiting: a child writing more than a pipe holds would block forever if
  // the parent waited first.
  if (auto drained = drain(child->stdout_pipe(), child->stderr_pipe(), out, err); !drained)
    return std::unexpected(drained.error());
  auto status = child->wait();
  if (!status)
    return std::unexpected(status.error());
  return Output{*status, std::move(out), std::move(err)};
}

}  // namespace core::process
