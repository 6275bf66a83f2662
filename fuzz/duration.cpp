// The duration text of the configuration, the environment and the settings bodies.
//
// Properties: an accepted text's duration is written as a text that reads back as the same
// duration and is written the same again; the diagnostic form can be written for it.

#include <string>

#include "core/duration.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = core::parse_duration(fuzz::text(data, size));
  if (!d) {
    (void)d.error().text();
    return 0;
  }
  const std::string written = core::format_duration(*d);
  auto again = core::parse_duration(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
  FUZZ_CHECK(core::format_duration(*again) == written);
  (void)core::debug_duration(*d);
  (void)d->as_millis();
  (void)d->to_chrono();
  return 0;
}
