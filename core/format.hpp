#pragma once
// The parse steps shared by the formatters of the system's records: a record has a text form
// "{}" and a debug form "{:?}", or only the debug form.

#include <fmt/format.h>

namespace core {

// "{}" the text form, "{:?}" the debug form; the formatter derives from it and reads `debug`.
struct TextOrDebug {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
};

// For a record that has only a debug form: "{:?}" is required.
struct DebugOnly {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it == ctx.end() || *it != '?')
      ctx.on_error("this type has only a debug form: use {:?}");
    return ++it;
  }
};

}  // namespace core
