#pragma once
// Child programs, always started with an argument list and never through a shell:
//
//   auto status = core::process::run({"/usr/bin/env", {"stashel", "replica", ...}});
//   auto found = core::process::output({"grep", {"needle"}, Stdio::from(std::move(fd))});
//
// Every call blocks the calling thread until what it waits for has happened. A child inherits
// the process's environment and working directory, an empty signal mask and the default action
// for SIGPIPE.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/exit_status.hpp"

namespace core::process {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Where one of a child's standard streams goes.
class Stdio {
 public:
  static Stdio inherit() { return Stdio(Kind::Inherit); }
  static Stdio null() { return Stdio(Kind::Null); }
  // A new pipe whose other end the Child holds.
  static Stdio piped() { return Stdio(Kind::Piped); }
  // An open descriptor, for instance the read end of another child's output; the child gets it,
  // the caller's copy is closed once the child has started.
  static Stdio from(Fd fd);

 private:
  friend class Spawner;
  enum class Kind { Inherit, Null, Piped, From };
  explicit Stdio(Kind kind) : kind_(kind) {}

  Kind kind_;
  Fd fd_;
};

struct Command {
  std::string program;  // a path, or a name without '/' that is looked up on PATH
  std::vector<std::string> args;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
};

// A started program. Destroying a Child that was not waited for closes the parent's pipe ends
// and waits for it, so that no child is left behind unreaped.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the streams that were piped; invalid for the others.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Waits for the program to end. Called once.
  std::expected<ExitStatus, OsError> wait();
  // Waits up to `limit` for the program to end: its status once it has (the child is then
  // waited for), or nothing while it still runs, when wait_for or wait may be called again.
  std::expected<std::optional<ExitStatus>, OsError> wait_for(std::chrono::milliseconds limit);

 private:
  friend class Spawner;
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  Fd in_;
  Fd out_;
  Fd err_;
};

// Starts the program. The error is the operating system's reason why it could not be run
// (ENOENT for a missing program, EACCES for one that may not be executed).
std::expected<Child, OsError> spawn(Command command);

// Starts the program and waits for its end.
std::expected<ExitStatus, OsError> run(Command command);

struct Output {
  ExitStatus status;
  std::string out;  // bytes, as written
  std::string err;
};

// Starts the program with its standard output and error piped (whatever `command` says for
// them), collects both until the program ends, and waits for it.
std::expected<Output, OsError> output(Command command);

}  // namespace core::process
