// The directives of the logging environment variable. The text up to the first line feed is
// the filter, the rest a message it is applied to; the targets asked about are the filter's own
// words, so that its paths get matched.
//
// Properties: parsing never fails or throws, whatever the text, and names each part it left out;
// asking a parsed filter about any level, target and message gives an answer.

#include <array>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fuzz/common.hpp"

namespace {

using core::log::Level;

constexpr std::array kLevels = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '=' || text[i] == '/') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::size_t line_end = std::min(input.find('\n'), input.size());
  const std::string_view directives = input.substr(0, line_end);
  const std::string_view message = input.substr(std::min(line_end + 1, input.size()));

  const auto filter = core::log::Filter::parse(directives);
  for (const std::string_view target : words(directives)) {
    for (const Level level : kLevels)
      (void)filter.enabled(level, target);
  }
  (void)filter.enabled(Level::Info, "korvane::rest");
  (void)filter.accepts(message);
  for (const std::string& problem : filter.problems())
    FUZZ_CHECK(!problem.empty());
  return 0;
}
