#pragma once
// Environment variables as overrides of a configuration tree.
//
// A variable whose name, lower-cased, begins with a prefix sets the key that the rest of its
// lower-cased name names: "." separates a section from a key inside it ("zeb.port" is `port` in
// `zeb`), and no other character is translated, so an underscore stays an underscore. The value
// is Plain text, read as whatever it says when the typed readers get to it; an empty value is an
// empty text, not an absent key.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree.hpp"

namespace core::environment {

// One variable as the process received it: bytes that need not be UTF-8.
struct Variable {
  std::string name;
  std::string value;
};

// The variables of an environ-style array: "NAME=value" entries up to a null pointer. Entries
// without '=' are left out.
std::vector<Variable> from_environ(const char* const* environ);

// The value of the first variable named exactly `name`, when that value is UTF-8 text.
std::optional<std::string> find(std::span<const Variable> variables, std::string_view name);

// Sets on `root` the key of every variable that begins with `prefix` (given in lower case), in
// list order, so that a later variable naming the same key wins. The value replaces whatever
// `root` held for that key; the other keys of a section stay, and a section on the way that is
// absent or not a mapping becomes a mapping. A null root is an empty document and becomes a
// mapping; any other root that is not a mapping is left for its reader to refuse. Variables
// whose name or value is not UTF-8 are skipped.
void overlay(tree::Node& root, std::span<const Variable> variables, std::string_view prefix);

}  // namespace core::environment
