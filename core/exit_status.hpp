#pragma once
// How a child program ended, as waitpid reports it.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/format.hpp"

namespace core {

class ExitStatus {
 public:
  // `status` as waitpid stores it for a child that has ended (no WUNTRACED or WCONTINUED).
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }
  static ExitStatus exited(int code);
  static ExitStatus signaled(int signal, bool core_dumped = false);

  // Only a normal exit with code 0 is success.
  bool success() const { return code() == 0; }
  // The exit code of a normal exit.
  std::optional<int> code() const;
  // The signal that ended the program.
  std::optional<int> signal() const;
  bool core_dumped() const;

  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
  std::string debug() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  explicit ExitStatus(int status) : status_(status) {}

  int status_;
};

}  // namespace core

template <>
struct fmt::formatter<core::ExitStatus> : core::TextOrDebug {
  auto format(const core::ExitStatus& status, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? status.debug() : status.text());
  }
};
