/*
 * Checks reason_phrase against Boost.Beast's phrase table for each status from 100 to 599, and for
 * values outside that range. Also checks that Text keeps a string literal as a view, while other
 * strings are copied into storage of its own.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>

namespace {

using core::http::reason_phrase;
using core::http::Text;

// Every phrase is checked against the HTTP library's registry; what it knows beyond the
// registered statuses stays out.
TEST(ReasonPhrase, MatchesTheRegistryAndNothingElse) {
  namespace beast = boost::beast::http;
  for (unsigned status = 100; status < 600; ++status) {
    SCOPED_TRACE(status);
    const auto theirs = beast::obsolete_reason(static_cast<beast::status>(status));
    // Statuses the library names but the test holds as unregistered, so they must give nullopt.
    const bool unregistered = status == 444 || status == 499 || status == 599;
    if (theirs == "<unknown-status>" || unregistered)
      EXPECT_EQ(reason_phrase(status), std::nullopt);
    else
      EXPECT_EQ(reason_phrase(status), std::string_view(theirs));
  }
  EXPECT_EQ(reason_phrase(0), std::nullopt);
  EXPECT_EQ(reason_phrase(1000), std::nullopt);
}

TEST(HeaderText, KeepsLiteralsAndOwnsTheRest) {
  static constexpr char kName[] = "content-type";
  const Text literal(kName);
  // Same pointer: the literal's array is viewed directly, and its terminating NUL is left out of
  // the size.
  EXPECT_EQ(literal.data(), kName);  // no copy

  std::string made = "x-made";
  const Text owned(made);
  // Changing the source after construction leaves the owned copy as it was.
  made[0] = 'y';
  EXPECT_EQ(owned, "x-made");
  EXPECT_NE(owned.data(), made.data());

  const Text viewed(std::string_view("seen"));
  EXPECT_EQ(viewed.size(), 4u);
  EXPECT_FALSE(viewed.empty());
}

}  // namespace
