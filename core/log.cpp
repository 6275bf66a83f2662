/*
 * Implements the process-wide logger. Filter::parse turns directive text into immutable shared
 * Rules; enabled() checks level and target against them, accepts() checks the message regex, and
 * format_record lays out one line. A single State holds the lock, every filter installed so far,
 * an atomic pointer to the one that lock-free enabled() reads, the optional capture buffer and the
 * padding width. The macros call enabled() first, then format the message and call write(), which
 * checks again under the lock and either appends to the capture or writes one line to standard
 * error.
 */
#include "core/log.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace core::log {

// Levels as numbers, with "off" below every level a record can have.
namespace {
// With Error at 1 up to Trace at 5, a record passes when its rank is at most the directive's
// level, so a level of 0 lets nothing through.
constexpr int kOff = 0;
constexpr int rank(Level level) {
  return static_cast<int>(level);
}
}  // namespace

// Shared and const among copies of a Filter; parse fills it in and nothing changes it afterwards.
struct Filter::Rules {
  struct Directive {
    std::string path;
    int level;
  };
  std::vector<Directive> paths;  // longest first, each path once
  int fallback = kOff;           // for targets that no path covers
  int max = kOff;                // the most verbose level of any directive
  std::unique_ptr<const re2::RE2> message;
  std::vector<std::string> problems;
};

namespace {

std::string_view trim(std::string_view text) {
  // Only blanks and tabs are trimmed; an all-blank text becomes empty.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<int> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", kOff},
      {"error", rank(Level::Error)},
      {"warn", rank(Level::Warn)},
      {"info", rank(Level::Info)},
      {"debug", rank(Level::Debug)},
      {"trace", rank(Level::Trace)},
  };
  for (const auto& [name, level] : kNames) {
    // Only the input is lowered, because every name in the table is lowercase; equal also demands
    // equal lengths, so "inf" and "infos" match nothing.
    if (std::ranges::equal(name, text, [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// A module path: identifiers joined by "::".
bool valid_path(std::string_view path) {
  while (true) {
    const auto end = path.find("::");
    const auto segment = path.substr(0, end);
    // Refuses an empty segment, which catches "", "::tarvo", "tarvo::" and "a::::b", and any
    // character other than letters, digits and underscore, as in "tar vo" or "tarvo:udp".
    if (segment.empty() || !std::ranges::all_of(segment, [](unsigned char c) {
          return std::isalnum(c) || c == '_';
        })) {
      return false;
    }
    if (end == std::string_view::npos)
      return true;
    path.remove_prefix(end + 2);
  }
}

// `tarvo` covers "tarvo" and "tarvo::udp::socket", not "tarvoX".
bool covers(std::string_view path, std::string_view target) {
  return target.starts_with(path) &&
         (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::Error:
      // Standard ANSI foreground colours: red, yellow, green, blue and cyan.
      return "31";
    case Level::Warn:
      return "33";
    case Level::Info:
      return "32";
    case Level::Debug:
      return "34";
    case Level::Trace:
      return "36";
  }
  return "0";
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  auto rules = std::make_shared<Rules>();
  // Only the first slash splits, so the regex may itself hold slashes, as in "info/a/b".
  const auto slash = text.find('/');
  const std::string_view list = text.substr(0, slash);
  std::optional<int> fallback;

  // The bound is inclusive so that the last piece is read without a trailing comma: for "a,b" the
  // pieces end at 1 and 3, start then becomes 4 and the loop ends.
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = std::min(list.find(',', start), list.size());
    const auto directive = trim(list.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty())
      continue;

    std::string_view path = directive;
    // A directive without '=' that is no level name is a bare path, enabled up to Trace.
    std::optional<int> level = rank(Level::Trace);
    if (const auto eq = directive.find('='); eq != std::string_view::npos) {
      path = trim(directive.substr(0, eq));
      level = parse_level(trim(directive.substr(eq + 1)));
    } else if (const auto bare = parse_level(directive)) {
      // A later bare level replaces an earlier one: "debug,info" leaves Info.
      fallback = *bare;
      continue;
    }
    if (!level || !valid_path(path)) {
      rules->problems.push_back(fmt::format("invalid log directive '{}' skipped", directive));
      continue;
    }
    auto same = std::ranges::find(rules->paths, path, &Rules::Directive::path);
    if (same != rules->paths.end()) {
      // A repeated path keeps one entry, with the last level given.
      same->level = *level;
    } else {
      rules->paths.push_back({std::string(path), *level});
    }
  }

  // Longest first makes the first covering path in enabled() the longest one. Ties need no order:
  // two different paths of equal length cannot both cover one target.
  std::ranges::sort(rules->paths, std::greater{},
                    [](const Rules::Directive& d) { return d.path.size(); });
  // With no path and no bare level, as for "", " , " or "bogus=x", only errors pass; with paths
  // but no bare level, targets no path covers get off.
  if (rules->paths.empty() && !fallback)
    fallback = rank(Level::Error);
  rules->fallback = fallback.value_or(kOff);
  // max lets enabled() refuse records before scanning any path: for "info,tarvo=warn" max is Info,
  // so every Debug and Trace record stops there.
  rules->max = rules->fallback;
  for (const auto& d : rules->paths)
    rules->max = std::max(rules->max, d.level);

  // A slash at the very end, as in "info/", leaves no regex, and every message passes.
  if (slash != std::string_view::npos && slash + 1 < text.size()) {
    const auto pattern = text.substr(slash + 1);
    // A matcher whose time grows linearly with the message, whatever the expression: every
    // record passes through it.
    re2::RE2::Options options;
    // Keeps RE2 from logging its own complaint about a bad pattern; the error text goes into
    // problems instead.
    options.set_log_errors(false);
    auto message = std::make_unique<const re2::RE2>(pattern, options);
    if (message->ok()) {
      rules->message = std::move(message);
    } else {
      // The regex stays unset, so accepts() lets every message through.
      rules->problems.push_back(
          fmt::format("invalid log message filter '{}' ignored: {}", pattern, message->error()));
    }
  }
  return Filter(std::move(rules));
}

bool Filter::enabled(Level level, std::string_view target) const {
  const int wanted = rank(level);
  if (wanted > rules_->max)
    return false;
  for (const auto& d : rules_->paths) {
    // The first covering path decides even when it is stricter than the fallback: with
    // "info,tarvo::udp=off" an Error from tarvo::udp::sender is refused.
    if (covers(d.path, target))
      return wanted <= d.level;
  }
  return wanted <= rules_->fallback;
}

bool Filter::accepts(std::string_view message) const {
  // PartialMatch looks anywhere in the message; a regex is anchored only by its own ^ or $.
  return !rules_->message || re2::RE2::PartialMatch(message, *rules_->message);
}

const std::vector<std::string>& Filter::problems() const {
  return rules_->problems;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::size_t width, bool colour) {
  std::string out;
  out.reserve(width + message.size() + 32);
  out += ' ';
  if (colour) {
    out += "\x1b[";
    out += colour_code(level);
    out += 'm';
    out += level_text(level);
    out += "\x1b[0m \x1b[1m";
    out += target;
    out += "\x1b[0m";
  } else {
    out += level_text(level);
    out += ' ';
    out += target;
  }
  // Padding counts the target's characters only, never the colour sequences, so coloured and plain
  // lines line up; a target as wide as width or wider gets none. Example: "korvane" at width 14
  // gets 7 blanks.
  out.append(width > target.size() ? width - target.size() : 0, ' ');
  out += " > ";
  out += message;
  out += '\n';
  return out;
}

bool colour_allowed(bool terminal, const char* term, const char* no_color) {
  return terminal && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0 &&
         (no_color == nullptr || *no_color == '\0');
}

namespace {

struct State {
  std::mutex mutex;
  // enabled() reads `active` without the lock, so an installed filter is never freed; a
  // process replaces its filter only a handful of times. The newest one is the configured one.
  std::deque<Filter> installed{Filter::parse("")};
  const Filter everything = Filter::parse("trace");
  // Points into installed, which is declared earlier so it is built first; installed is a deque
  // because adding at its end keeps references to the filters already in it valid.
  std::atomic<const Filter*> active{&installed.back()};
  std::vector<Record>* capture = nullptr;
  std::size_t width = 0;
  // Decided once, when State is first built.
  const bool colour =
      colour_allowed(isatty(STDERR_FILENO) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"));
};

State& state() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static State s;
  return s;
}

// Writes a record that already passed the filter; the caller holds the lock.
void emit(State& s, Level level, std::string_view target, std::string_view message) {
  if (s.capture != nullptr) {
    // Captured records skip formatting and leave width unchanged.
    s.capture->push_back({level, std::string(target), std::string(message)});
    return;
  }
  // width only grows: each record is padded to the longest target printed so far, and earlier
  // lines keep their padding.
  s.width = std::max(s.width, target.size());
  const std::string record = format_record(level, target, message, s.width, s.colour);
  // One fwrite per record, under the lock, so records from this logger never mix within a line.
  std::fwrite(record.data(), 1, record.size(), stderr);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  // Acquire pairs with the release stores in set_filter and Capture, so the filter read here is
  // seen fully built.
  return state().active.load(std::memory_order_acquire)->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The newest filter is checked again under the lock, since enabled() may have read an older one;
  // the message regex is checked only here.
  const Filter& filter = s.installed.back();
  // A capture takes every record, whatever the filter.
  if (s.capture == nullptr && !(filter.enabled(level, target) && filter.accepts(message))) {
    return;
  }
  emit(s, level, target, message);
}

void init_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // Unset reads as empty, which gives the errors-only filter.
  set_filter(value == nullptr ? "" : value);
}

void set_filter(std::string_view directives) {
  // Parsing, regex compilation included, runs before the lock is taken.
  Filter parsed = Filter::parse(directives);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const Filter& filter = s.installed.emplace_back(std::move(parsed));
  // While a capture is alive, active keeps pointing at everything; the Capture destructor switches
  // to the newest filter.
  if (s.capture == nullptr)
    s.active.store(&filter, std::memory_order_release);
  // emit does no filter check, so these warnings are written even under an errors-only filter, or
  // go into a capture.
  for (const auto& problem : filter.problems())
    emit(s, Level::Warn, "core::log", problem);
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.capture != nullptr) {
    std::fputs("core::log: a second Capture while one is alive\n", stderr);
    std::abort();
  }
  s.capture = &records_;
  // Every enabled() check now passes, so the macros format records of any level for the capture.
  s.active.store(&s.everything, std::memory_order_release);
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.capture = nullptr;
  // Takes the newest installed filter, including one set while the capture was alive.
  s.active.store(&s.installed.back(), std::memory_order_release);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state().mutex);
  // Returns a copy, so the caller can read it while other threads keep logging.
  return records_;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  // Works on that copy, so moving the messages out leaves records_ untouched.
  for (auto& r : records()) {
    if (r.target == target)
      out.push_back(std::move(r.message));
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state().mutex);
  records_.clear();
}

}  // namespace core::log
