/*
 * Reads and compares timeline history files. Small readers for numbers and for "X/Y" positions
 * feed parse_timeline_history, which turns each line that is neither blank nor a comment into a
 * switch. timeline_forked compares two parsed histories. newest_history picks the highest timeline
 * number among directory entries named like history files.
 */
#include "korvane/zeb/timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvane::zeb {
namespace {

template <typename T>
bool read_number(std::string_view text, T& out, int base) {
  // The whole text must be one number that fits T: "1G" in base 16 stops early and fails, and
  // "100000000" overflows a 32-bit T.
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return failed == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "X/Y", both hexadecimal, each up to 32 bits.
bool read_lsn(std::string_view text, std::uint64_t& lsn) {
  const auto slash = text.find('/');
  std::uint32_t high = 0, low = 0;
  if (slash == std::string_view::npos || !read_number(text.substr(0, slash), high, 16) ||
      !read_number(text.substr(slash + 1), low, 16))
    return false;
  // The high half goes into the upper 32 bits: "1F/FF000028" gives 0x1FFF000028.
  lsn = (std::uint64_t{high} << 32) | low;
  return true;
}

// Takes the next run of non-blank characters and moves line past it. When only blanks remain it
// returns empty text, which the number readers then refuse.
std::string_view field(std::string_view& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find_first_of(" \t");
  std::string_view out = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return out;
}

}  // namespace

std::string timeline_history_file(std::uint32_t timeline) {
  // Eight upper-case hexadecimal digits, zero-padded: timeline 26 gives "0000001A.history".
  return fmt::format("{:08X}.history", timeline);
}

std::optional<std::uint32_t> newest_history(const std::vector<std::string>& names) {
  constexpr std::string_view kSuffix = ".history";
  std::optional<std::uint32_t> newest;
  for (std::string_view name : names) {
    std::uint32_t timeline = 0;
    // Only names of exactly eight hexadecimal digits plus the suffix count, so
    // "000000FF.history.partial" and nine-digit names are skipped.
    if (name.size() != 8 + kSuffix.size() || !name.ends_with(kSuffix) ||
        !read_number(name.substr(0, 8), timeline, 16))
      continue;
    newest = std::max(newest.value_or(0), timeline);
  }
  return newest;
}

std::optional<std::vector<TimelineSwitch>> parse_timeline_history(std::string_view text) {
  std::vector<TimelineSwitch> switches;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // A '#' counts as a comment only in the first column. After leading blanks it is read as a
    // field and fails the whole file.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#')
      continue;
    TimelineSwitch entry;
    // Only the first two fields are read. The reason after them is ignored, so it never takes part
    // in a comparison.
    if (!read_number(field(line), entry.timeline, 10) || !read_lsn(field(line), entry.end))
      return std::nullopt;
    switches.push_back(entry);
  }
  return switches;
}

bool timeline_forked(std::string_view local, std::string_view leader) {
  const auto mine = parse_timeline_history(local);
  const auto theirs = parse_timeline_history(leader);
  // An unparsable history on either side gives false. Otherwise any difference in the switches is
  // a fork, including one list being a prefix of the other.
  return mine && theirs && *mine != *theirs;
}

}  // namespace korvane::zeb
