/*
 * Table tests for Duration: the written text and its "{}" form, unit spellings and spacing,
 * refused inputs, a round trip from format_duration back through parse_duration, and the "{:?}"
 * notation with as_millis.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Duration, WrittenText) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration(), "0s"},
      {Duration::seconds(30), "30s"},
      {Duration::seconds(90), "1m 30s"},
      {Duration::millis(1500), "1s 500ms"},
      {Duration::seconds(3600), "1h"},
      {Duration::seconds(2 * 86400), "2days"},
      {Duration::seconds(86400), "1day"},
      {Duration::seconds(2630016), "1month"},
      {Duration::seconds(2 * 31557600 + 2 * 2630016), "2years 2months"},
      {Duration(0, 1'001'001), "1ms 1us 1ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text);
    EXPECT_EQ(fmt::format("{}", c.d), c.text);
  }
}

TEST(Duration, ReadsItemsAndUnits) {
  struct Case {
    const char* text;
    Duration d;
  };
  const Case cases[] = {
      {"5s", Duration::seconds(5)},
      {"5 s", Duration::seconds(5)},
      {"5000ms", Duration::seconds(5)},
      {"  1m 30s ", Duration::seconds(90)},
      {"1h30min", Duration::seconds(5400)},
      {"2 weeks", Duration::seconds(1209600)},
      {"1M", Duration::seconds(2630016)},
      {"1y", Duration::seconds(31557600)},
      {"1d 1hr 1secs", Duration::seconds(90001)},
      {"999999999ns 1ns", Duration::seconds(1)},
      {"3usec 4nsec 5millis", Duration(0, 5'003'004)},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.d) << c.text;
  }
}

TEST(Duration, RefusesBadText) {
  // Each input fails for its own reason: blank text, a missing or unknown unit, a decimal point,
  // wrong case, a sign, a trailing comma, a number past 64 bits, and a product past 64 bits.
  for (const char* text : {"", "   ", "5", "1.5s", "s", "5 parsecs", "5S", "-5s", "5s,", "18446744073709551616s",
                           "18446744073709551615y"}) {
    EXPECT_FALSE(parse_duration(text)) << text;
  }
}

TEST(Duration, EveryWrittenTextReadsBack) {
  const std::uint64_t secs[] = {0, 1, 59, 61, 3599, 86399, 2630015, 31557599, 31557600 * 3 + 17,
                                ~std::uint64_t{0}};
  const std::uint32_t nanos[] = {0, 1, 999, 1000, 999'999, 1'000'000, 999'999'999};
  for (auto s : secs) {
    for (auto n : nanos) {
      Duration d(s, n);
      auto back = parse_duration(format_duration(d));
      ASSERT_TRUE(back) << format_duration(d);
      EXPECT_EQ(*back, d) << format_duration(d);
    }
  }
}

TEST(Duration, DebugNotationAndMillis) {
  EXPECT_EQ(fmt::format("{:?}", Duration::seconds(3)), "3s");
  EXPECT_EQ(fmt::format("{:?}", Duration::millis(1500)), "1.5s");
  EXPECT_EQ(fmt::format("{:?}", Duration::millis(30)), "30ms");
  EXPECT_EQ(fmt::format("{:?}", Duration(1, 1)), "1.000000001s");
  EXPECT_EQ(Duration::millis(1999).as_millis(), 1999u);
  EXPECT_EQ(Duration(0, 999'999).as_millis(), 0u);
  // The largest seconds value times 1000 does not fit in 64 bits, so the result saturates.
  EXPECT_EQ(Duration(~std::uint64_t{0}, 0).as_millis(), ~std::uint64_t{0});
}

}  // namespace
}  // namespace core
