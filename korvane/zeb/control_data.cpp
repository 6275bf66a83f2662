/*
 * Reads zeb_controldata's text output line by line and decides, from the cluster state and the
 * latest checkpoint's timeline, whether a data directory was last a primary on a given timeline.
 * Each call scans the text again from the start, and a label that appears more than once is read
 * at its first line.
 */
#include "korvane/zeb/control_data.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::zeb {
namespace {

// The value of the first line "<label>:<blanks><value>", without its surrounding blanks.
std::optional<std::string_view> value_of(std::string_view text, std::string_view label) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // With no newline left, the rest is the last line and text becomes empty, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // The label must be followed directly by a colon, so "TimeLineIDs:" does not count as
    // "TimeLineID".
    if (!line.starts_with(label) || line.size() == label.size() || line[label.size()] != ':')
      continue;
    line.remove_prefix(label.size() + 1);
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      return std::string_view{};
    // A trailing carriage return is trimmed as well; because start found a non-blank character,
    // end is never before start.
    const auto end = line.find_last_not_of(" \t\r");
    return line.substr(start, end + 1 - start);
  }
  return std::nullopt;
}

}  // namespace

bool primary_state(std::string_view controldata) {
  // The value is not decoded: bytes that are not text stay where they are, and the phrases
  // are ASCII.
  const auto state = value_of(controldata, "Database cluster state");
  return state && (*state == "in production" || *state == "shut down");
}

std::optional<std::uint32_t> checkpoint_timeline(std::string_view controldata) {
  const auto value = value_of(controldata, "Latest checkpoint's TimeLineID");
  if (!value || value->empty())
    return std::nullopt;
  std::uint32_t timeline = 0;
  const char* end = value->data() + value->size();
  // "2x" stops at x and fails the stop != end test; a value too large for 32 bits makes from_chars
  // report result_out_of_range.
  auto [stop, failed] = std::from_chars(value->data(), end, timeline);
  if (failed != std::errc() || stop != end)
    return std::nullopt;
  return timeline;
}

bool forked_on_leader_timeline(std::string_view controldata,
                               std::optional<std::uint32_t> newest_history,
                               std::uint32_t leader_timeline) {
  const auto checkpoint = checkpoint_timeline(controldata);
  if (!primary_state(controldata) || !checkpoint)
    return false;
  // For example, checkpoint 1, newest history 2 and leader 2 give max(1, 2) = 2, which equals 2:
  // forked.
  return std::max(*checkpoint, newest_history.value_or(0)) == leader_timeline;
}

}  // namespace korvane::zeb
