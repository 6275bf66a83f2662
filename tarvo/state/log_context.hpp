#pragma once
// Where a node state's records and its "leader resign!" line go. The caller gives each node state
// one, so that a process running several of them (the simulation) can tell their records apart,
// and owns what is printed: the daemon's context writes the records to the process-wide logger
// and the line to standard output, both as they are, at the moment the state decides them.
//
//   KLOG_TO(log, Level::Info, "tarvo::state::node", "applied {} logs", count);
//
// The message is formatted only when the context would write it.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "core/log.hpp"
#include "tarvo/base.hpp"

namespace tarvo::state {

class LogContext {
 public:
  // The daemon's: the logger's filter and records unchanged, the line to standard output.
  static const LogContext& process();

  virtual bool enabled(core::log::Level level, std::string_view target) const;
  virtual void write(core::log::Level level, std::string_view target,
                     std::string_view message) const;
  // The line that marks the start of a leader vote, its line feed included; written at once,
  // since operators watch for it.
  virtual void announce(std::string_view line) const;

 protected:
  LogContext() = default;
  ~LogContext() = default;
};

// One node among several in a process: its records name it ("node@3 " before the message), its
// lines go to `announce` (nothing when null).
class NodeLogContext final : public LogContext {
 public:
  NodeLogContext(NodeId id, std::FILE* announce) : id_(id), announce_(announce) {}

  void write(core::log::Level level, std::string_view target,
             std::string_view message) const override;
  void announce(std::string_view line) const override;

 private:
  NodeId id_;
  std::FILE* announce_;
};

}  // namespace tarvo::state

#define KLOG_TO(context, level, target, ...)                          \
  do {                                                                \
    if ((context).enabled((level), (target))) {                       \
      (context).write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                 \
  } while (false)
