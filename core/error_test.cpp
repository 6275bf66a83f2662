/*
 * Checks chain text over stacked causes, plain and debug formatting, and the OS error text.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

// A test error whose only state is its shared cause, so two Outers can be stacked over a foreign
// leaf.
class Outer final : public Error {
 public:
  explicit Outer(Cause cause) : cause_(std::move(cause)) {}
  std::string text() const override { return "outer failed"; }
  const Error* cause() const override { return cause_.get(); }
  std::string description() const override { return "Outer :: Failed"; }
  std::string debug() const override { return "Failed"; }

 private:
  Cause cause_;
};

TEST(Error, ChainText) {
  ForeignError leaf("Io", "disk on fire");
  EXPECT_EQ(chain_text(leaf), "disk on fire");
  Outer middle(make_cause(leaf));
  Outer top(make_cause(middle));
  // Each cause after the top adds one indented line, in order from nearest to deepest.
  EXPECT_EQ(chain_text(top), "outer failed\nCaused by:\n  -> outer failed\n  -> disk on fire");
  EXPECT_EQ(fmt::format("{}", top), "outer failed");
  EXPECT_EQ(fmt::format("{:?}", top), "Failed");
}

TEST(Error, OsErrorText) { EXPECT_EQ(OsError(2).text(), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace core
