#pragma once
// YAML text into a core::tree::Node for the typed readers of core/tree.
//
// Mappings keep document order and repeated keys (YAML forbids repeats, but the parser does not
// check, and the readers refuse a repeated field themselves). Quoted and block scalars, and
// scalars tagged !!str, become Text; every other scalar is Plain and reads as whatever its text
// is. The YAML nulls (~, null, Null, NULL and an empty value) become Null. An alias is a copy of
// its anchored node. An empty stream is Null; a stream of more than one document is refused.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tree.hpp"

namespace core::yaml {

// Text that is not YAML, or YAML that the tree cannot hold.
class SyntaxError final : public core::Error {
 public:
  struct Location {
    int line;  // both from 1
    int column;
  };

  SyntaxError(std::string message, std::optional<Location> location)
      : message_(std::move(message)), location_(location) {}

  const std::string& message() const { return message_; }
  const std::optional<Location>& location() const { return location_; }
  std::string text() const override;
  std::string description() const override { return "Error :: Syntax"; }
  std::string debug() const override;

 private:
  std::string message_;
  std::optional<Location> location_;
};

std::expected<tree::Node, SyntaxError> parse(std::string_view text);

}  // namespace core::yaml
