#pragma once
// The logger: one record per event on standard error,
//   " LEVEL target-padded > message"
// filtered by the directives of the logging environment variable (see README). Safe to call
// from every thread; records never interleave within a line.
//
//   KLOG_INFO("tarvo::cluster", "leader@{} elected", id);
//
// The message is formatted only when the level and target pass the filter.

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The five-character level text: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
std::string_view level_text(Level level);

// Whether a record of this level and target passes the level part of the filter. Lock-free.
bool enabled(Level level, std::string_view target);
// Writes one record if the filter accepts its level, target and message.
void write(Level level, std::string_view target, std::string_view message);

// Reads the filter from the environment variable `variable`; unset or empty logs errors only.
void init_from_env(const char* variable = "KORVANE_LOG");
// Sets the filter from directive text, as the environment variable holds it. What the text
// gets wrong is skipped and reported as a warning record of target "core::log", whatever the
// filter says.
void set_filter(std::string_view directives);

// A parsed filter:
//   directive[,directive...][/regex]
// where a directive is a level (off, error, warn, info, debug, trace; any case) for every
// target, `path=level` for the module path and everything below it, or a bare `path` (trace).
// The longest matching path decides; a target that no path matches takes the bare level, or
// nothing when there is none. Without any valid directive only errors pass. The regex (RE2
// syntax) must be found somewhere in the message; matching is linear in the message's length.
class Filter {
 public:
  // Never fails: invalid directives and an invalid regex are left out and listed in problems().
  static Filter parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  bool accepts(std::string_view message) const;
  // One text per directive or regex that was left out.
  const std::vector<std::string>& problems() const;

 private:
  struct Rules;
  explicit Filter(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

// One record as written: a blank, the level, a blank, the target padded with blanks to
// `width`, " > ", the message as is (several lines stay in the one record) and a line feed.
// With `colour` the level is coloured and the target bold.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::size_t width, bool colour);

// Whether records on a stream may be coloured: a terminal whose TERM is set and not "dumb",
// and NO_COLOR unset or empty. `term` and `no_color` are the variables' values or nullptr.
bool colour_allowed(bool terminal, const char* term, const char* no_color);

// One record as a test sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, every record of every level goes to this capture instead of standard error,
// whatever the filter. For tests; at most one capture at a time (a second one aborts).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The messages of the records of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  void clear();

 private:
  std::vector<Record> records_;  // guarded by the logger's lock
};

}  // namespace core::log

#define KLOG(level, target, ...)                                         \
  do {                                                                   \
    if (::core::log::enabled((level), (target))) {                       \
      ::core::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                    \
  } while (false)

#define KLOG_ERROR(target, ...) KLOG(::core::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::core::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::core::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::core::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG(::core::log::Level::Trace, target, __VA_ARGS__)
