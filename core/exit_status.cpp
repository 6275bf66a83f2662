/*
 * Encodes and decodes waitpid status words with the <sys/wait.h> macros. exited and signaled build
 * words in the layout waitpid writes, so a built status can compare equal to a decoded one; text
 * and debug try a normal exit first, then a signal, then show the raw word in hex.
 */
#include "core/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

namespace core {
namespace {

// "SIGKILL" for 9; nothing for signals without a conventional name (the real-time ones).
std::optional<std::string> signal_name(int signal) {
  // Gives the name without "SIG", or null for signals it has no name for.
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation == nullptr) {
    return std::nullopt;
  }
  return fmt::format("SIG{}", abbreviation);
}

}  // namespace

ExitStatus ExitStatus::exited(int code) {
  // Only the low 8 bits survive: exited(256) reads back as code 0.
  return ExitStatus(W_EXITCODE(code & 0xff, 0));
}

ExitStatus ExitStatus::signaled(int signal, bool core_dumped) {
  // The signal keeps its low 7 bits; WCOREFLAG is ORed in as the core dump bit.
  return ExitStatus(W_EXITCODE(0, signal & 0x7f) | (core_dumped ? WCOREFLAG : 0));
}

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(status_)) {
    return std::nullopt;
  }
  return WEXITSTATUS(status_);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(status_)) {
    return std::nullopt;
  }
  return WTERMSIG(status_);
}

bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(status_) && WCOREDUMP(status_);
}

std::string ExitStatus::text() const {
  if (auto c = code()) {
    return fmt::format("exit status: {}", *c);
  }
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    if (auto name = signal_name(*s)) {
      fmt::format_to(std::back_inserter(out), " ({})", *name);
    }
    if (core_dumped()) {
      out += " (core dumped)";
    }
    return out;
  }
  // A stopped or continued child: only waitpid with WUNTRACED or WCONTINUED reports these.
  return fmt::format("wait status: {:#x}", status_);
}

std::string ExitStatus::debug() const {
  if (auto c = code()) {
    return fmt::format("ExitStatus {{ code: {} }}", *c);
  }
  if (auto s = signal()) {
    return fmt::format("ExitStatus {{ signal: {}, core_dumped: {} }}", *s, core_dumped());
  }
  return fmt::format("ExitStatus {{ wait_status: {:#x} }}", status_);
}

}  // namespace core
