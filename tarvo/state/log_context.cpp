/*
 * Implements the two log contexts. The default one passes filtering and records straight to the
 * process-wide logger and prints lines to standard output. The node one adds its id to each record
 * and prints lines to its own stream, or drops them.
 */
#include "tarvo/state/log_context.hpp"

namespace tarvo::state {

namespace {

void print(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// This subclass exists only to build the shared instance, since LogContext's constructor is
// protected.
class ProcessLogContext final : public LogContext {};

}  // namespace

const LogContext& LogContext::process() {
  static const ProcessLogContext context;
  return context;
}

bool LogContext::enabled(core::log::Level level, std::string_view target) const {
  return core::log::enabled(level, target);
}

void LogContext::write(core::log::Level level, std::string_view target,
                       std::string_view message) const {
  core::log::write(level, target, message);
}

void LogContext::announce(std::string_view line) const {
  print(stdout, line);
}

void NodeLogContext::write(core::log::Level level, std::string_view target,
                           std::string_view message) const {
  // The filter still runs on the message without the prefix, because enabled is inherited.
  core::log::write(level, target, fmt::format("node@{} {}", id_, message));
}

void NodeLogContext::announce(std::string_view line) const {
  if (announce_ != nullptr)
    print(announce_, line);
}

}  // namespace tarvo::state
