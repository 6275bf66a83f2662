#include "korvane/rest/content.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/yaml.hpp"

namespace korvane::rest::content {

namespace builtin {
// Generated at build time from openapi.yaml and index.html beside this file.
extern const std::string_view openapi_yaml;
extern const std::string_view index_html;
}  // namespace builtin

namespace {

using core::tree::Node;

core::ForeignError invalid_format() {
  return core::ForeignError("Error :: InvalidFormat", "the API document's root is not a mapping");
}

// JSON with two-space indentation, "key": value, and {} or [] for empty containers; the members
// of every mapping in byte order of their keys, where a key given twice keeps its last value, as
// a JSON object built from the document would.
class PrettyJson {
 public:
  explicit PrettyJson(std::string& out) : out_(out) {}

  // Fails, saying why, on a value that JSON cannot express.
  std::expected<void, std::string> value(const Node& node, int depth) {
    switch (node.kind()) {
      case Node::Kind::Null:
        out_ += "null";
        return {};
      case Node::Kind::Scalar:
        if (node.style() == Node::Style::Text) {
          core::json::Writer(out_).string(node.text());
          return {};
        }
        if (!plain(node.text()))
          return std::unexpected(fmt::format("the value `{}` has no JSON form", node.text()));
        return {};
      case Node::Kind::Sequence: {
        const auto& items = node.items();
        return container('[', ']', items.size(), depth,
                         [&](std::size_t i) { return value(items[i], depth + 1); });
      }
      case Node::Kind::Mapping: {
        std::vector<const Node::Member*> sorted;
        for (const auto& member : node.members())
          sorted.push_back(&member);
        std::ranges::stable_sort(sorted, {}, &Node::Member::first);
        std::vector<const Node::Member*> members;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          if (i + 1 == sorted.size() || sorted[i + 1]->first != sorted[i]->first)
            members.push_back(sorted[i]);
        }
        return container('{', '}', members.size(), depth, [&](std::size_t i) {
          core::json::Writer(out_).string(members[i]->first);
          out_ += ": ";
          return value(members[i]->second, depth + 1);
        });
      }
    }
    return std::unexpected(std::string("unknown node"));
  }

 private:
  template <class Each>
  std::expected<void, std::string> container(char open, char close, std::size_t count, int depth,
                                             Each each) {
    out_ += open;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0)
        out_ += ',';
      newline(depth + 1);
      if (auto done = each(i); !done)
        return done;
    }
    if (count > 0)
      newline(depth);
    out_ += close;
    return {};
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * depth), ' ');
  }

  // An unquoted YAML scalar means what the YAML core schema says it means (quoted ones are always
  // strings, and the tree has already turned the nulls into Null). Infinity and NaN have no JSON
  // form: they are refused rather than changed.
  bool plain(const std::string& text) {
    static const std::regex boolean("true|True|TRUE|false|False|FALSE");
    static const std::regex decimal("[-+]?[0-9]+");
    static const std::regex based("0o[0-7]+|0x[0-9a-fA-F]+");
    static const std::regex real("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    static const std::regex special("[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");

    const char* first = text.data();
    const char* last = first + text.size();
    if (std::regex_match(text, boolean)) {
      out_ += text[0] == 't' || text[0] == 'T' ? "true" : "false";
      return true;
    }
    if (std::regex_match(text, decimal)) {
      if (text[0] == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{})
          return number(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first + (text[0] == '+'), last, v).ec == std::errc{})
          return number(v);
      }
      // Beyond the integer range: still a number, written as a real.
    }
    if (std::regex_match(text, based)) {
      std::uint64_t v = 0;
      if (std::from_chars(first + 2, last, v, text[1] == 'o' ? 8 : 16).ec != std::errc{})
        return false;
      return number(v);
    }
    if (std::regex_match(text, decimal) || std::regex_match(text, real)) {
      double v = 0;
      auto [end, ec] = std::from_chars(first + (text[0] == '+'), last, v);
      if (ec != std::errc{} || end != last || !std::isfinite(v))
        return false;
      return number(v);
    }
    if (std::regex_match(text, special))
      return false;
    core::json::Writer(out_).string(text);
    return true;
  }

  // Integers as they are; reals in their shortest form that reads back to the same double.
  template <class T>
  bool number(T v) {
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return true;
  }

  std::string& out_;
};

}  // namespace

std::expected<std::string, core::ForeignError> api_document(std::string_view yaml,
                                                            std::string server_url) {
  auto document = core::yaml::parse(yaml);
  if (!document)
    return std::unexpected(core::ForeignError("Error :: Read", document.error().text()));
  if (!document->is_mapping())
    return std::unexpected(invalid_format());

  auto& members = document->members();
  std::erase_if(members, [](const Node::Member& m) { return m.first == "servers"; });
  auto url = Node::scalar(std::move(server_url), Node::Style::Text);
  members.emplace_back("servers", Node::sequence({Node::mapping({{"url", std::move(url)}})}));

  std::string json;
  json.reserve(4096);
  if (auto written = PrettyJson(json).value(*document, 0); !written)
    return std::unexpected(core::ForeignError("Error :: Write", written.error()));
  return json;
}

std::expected<StaticContent, core::ForeignError> StaticContent::build(
    std::string listening_address) {
  auto json = api_document(builtin::openapi_yaml, "http://" + listening_address);
  if (!json)
    return std::unexpected(std::move(json).error());
  return StaticContent(std::move(*json), std::string(builtin::index_html));
}

std::optional<base::Response> StaticContent::answer(const base::Request& request) const {
  if (request.method != "GET")
    return std::nullopt;
  std::string_view path(request.target);
  path = path.substr(0, path.find('?'));
  if (path == "/")
    return base::Response{200, {{"content-type", "text/html"}}, base::Body::full(html_)};
  if (path == "/openapi.json")
    return base::Response{200, {{"content-type", "application/json"}}, base::Body::full(json_)};
  return std::nullopt;
}

}  // namespace korvane::rest::content
