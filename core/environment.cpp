/*
 * Reads environ-style entries into variables and lays those whose lower-cased name starts with a
 * prefix over a configuration tree: overlay strips the prefix, and set walks or creates the dotted
 * sections, then replaces the last key.
 */
#include "core/environment.hpp"

#include <algorithm>

#include "core/binary.hpp"

namespace core::environment {
namespace {

using tree::Node;

// Only ASCII capitals change; bytes of multi-byte UTF-8 characters pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// The section under `key`, made a mapping if it is absent or something else.
Node& section(Node& mapping, std::string_view key) {
  auto& members = mapping.members();
  auto it = std::ranges::find(members, key, &Node::Member::first);
  if (it == members.end()) {
    return members.emplace_back(std::string(key), Node::mapping()).second;
  }
  // A scalar or sequence here is dropped whole: "zeb: text" plus ZEB.PORT=1 gives zeb: {port: 1}.
  if (!it->second.is_mapping())
    it->second = Node::mapping();
  return it->second;
}

void set(Node& root, std::string_view path, std::string value) {
  Node* node = &root;
  // "udp.socket.group" descends into udp, then socket, and leaves path as "group" for the final
  // key.
  for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    node = &section(*node, path.substr(0, dot));
    path.remove_prefix(dot + 1);
  }
  // Every value the file gave for the key goes, a repeated one too: the key now has one value.
  auto& members = node->members();
  std::erase_if(members, [&](const Node::Member& m) { return m.first == path; });
  // Appended, so an overridden key moves to the end of its mapping.
  members.emplace_back(std::string(path), Node::scalar(std::move(value), Node::Style::Plain));
}

}  // namespace

std::vector<Variable> from_environ(const char* const* environ) {
  std::vector<Variable> variables;
  for (; environ != nullptr && *environ != nullptr; ++environ) {
    std::string_view entry(*environ);
    // Splits at the first '=', so "A=b=c" gives A with value "b=c".
    auto equals = entry.find('=');
    if (equals == std::string_view::npos)
      continue;
    variables.push_back(
        {std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))});
  }
  return variables;
}

std::optional<std::string> find(std::span<const Variable> variables, std::string_view name) {
  auto it = std::ranges::find(variables, name, &Variable::name);
  // Only the first match counts; a non-UTF-8 value there gives nullopt.
  if (it == variables.end() || !binary::is_utf8(it->value))
    return std::nullopt;
  return it->value;
}

void overlay(tree::Node& root, std::span<const Variable> variables, std::string_view prefix) {
  if (root.is_null())
    root = Node::mapping();
  if (!root.is_mapping())
    return;
  for (const auto& [name, value] : variables) {
    if (!binary::is_utf8(name) || !binary::is_utf8(value))
      continue;
    std::string key = ascii_lower(name);
    // Compared after lowering, so the prefix matches only when given in lower case.
    if (!key.starts_with(prefix))
      continue;
    set(root, std::string_view(key).substr(prefix.size()), value);
  }
}

}  // namespace core::environment
