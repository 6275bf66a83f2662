#include "korvane/rest/content.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>
#include <string_view>
#include <vector>

#include "core/yaml.hpp"

namespace korvane::rest::content {

namespace builtin {
// Generated at build time from openapi.yaml and index.html beside this file.
extern const std::string_view openapi_yaml;
extern const std::string_view index_html;
}  // namespace builtin

namespace {

using core::tree::Node;
using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

core::ForeignError invalid_format() {
  return core::ForeignError("Error :: InvalidFormat", "the API document's root is not a mapping");
}

core::ForeignError write_error(std::string message) {
  return core::ForeignError("Error :: Write", std::move(message));
}

// An unquoted YAML scalar means what the YAML core schema says it means; quoted ones are always
// strings, and the tree has already turned the nulls into Null.
bool write_plain(JsonWriter& out, const std::string& text) {
  static const std::regex boolean("true|True|TRUE|false|False|FALSE");
  static const std::regex decimal("[-+]?[0-9]+");
  static const std::regex octal("0o[0-7]+");
  static const std::regex hex("0x[0-9a-fA-F]+");
  static const std::regex real("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex special("[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");

  const char* first = text.data();
  const char* last = first + text.size();
  if (std::regex_match(text, boolean)) return out.Bool(text[0] == 't' || text[0] == 'T');
  if (std::regex_match(text, decimal)) {
    const char* digits = first + (text[0] == '+');
    if (text[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(digits, last, v).ec == std::errc{}) return out.Int64(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(digits, last, v).ec == std::errc{}) return out.Uint64(v);
    }
    // Out of the integer range: a number all the same, as JSON readers take it.
  }
  if (std::regex_match(text, octal) || std::regex_match(text, hex)) {
    std::uint64_t v = 0;
    if (std::from_chars(first + 2, last, v, text[1] == 'o' ? 8 : 16).ec == std::errc{})
      return out.Uint64(v);
    return false;
  }
  if (std::regex_match(text, decimal) || std::regex_match(text, real)) {
    double v = 0;
    auto [end, ec] = std::from_chars(first + (text[0] == '+'), last, v);
    if (ec != std::errc{} || end != last || !std::isfinite(v)) return false;
    return out.Double(v);
  }
  // Infinity and NaN have no JSON form; refuse them rather than change the document's sense.
  if (std::regex_match(text, special)) return false;
  return out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes `node` with the members of every mapping in byte order of their keys; a key given twice
// keeps its last value, as a JSON object built from the document would.
bool write_value(JsonWriter& out, const Node& node, std::string& failure) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return out.Null();
    case Node::Kind::Scalar:
      if (node.style() == Node::Style::Text)
        return out.String(node.text().data(), static_cast<rapidjson::SizeType>(node.text().size()));
      if (!write_plain(out, node.text())) {
        failure = fmt::format("the value `{}` has no JSON form", node.text());
        return false;
      }
      return true;
    case Node::Kind::Sequence:
      out.StartArray();
      for (const Node& item : node.items())
        if (!write_value(out, item, failure)) return false;
      return out.EndArray();
    case Node::Kind::Mapping: {
      std::vector<const Node::Member*> members;
      members.reserve(node.members().size());
      for (const auto& member : node.members()) members.push_back(&member);
      std::ranges::stable_sort(members, {}, [](const Node::Member* m) -> const std::string& {
        return m->first;
      });
      out.StartObject();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        const auto& [key, value] = *members[i];
        out.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (!write_value(out, value, failure)) return false;
      }
      return out.EndObject();
    }
  }
  return false;
}

}  // namespace

std::expected<StaticContent, core::ForeignError> StaticContent::build(std::string listening_address) {
  auto document = core::yaml::parse(builtin::openapi_yaml);
  if (!document) return std::unexpected(core::ForeignError("Error :: Read", document.error().text()));
  if (!document->is_mapping()) return std::unexpected(invalid_format());

  auto& members = document->members();
  std::erase_if(members, [](const Node::Member& m) { return m.first == "servers"; });
  auto url = Node::scalar("http://" + listening_address, Node::Style::Text);
  members.emplace_back("servers", Node::sequence({Node::mapping({{"url", std::move(url)}})}));

  rapidjson::StringBuffer buffer(nullptr, 4096);
  JsonWriter writer(buffer);
  writer.SetIndent(' ', 2);
  std::string failure = "the JSON writer failed";
  if (!write_value(writer, *document, failure)) return std::unexpected(write_error(failure));

  return StaticContent(std::string(buffer.GetString(), buffer.GetSize()),
                       std::string(builtin::index_html));
}

std::optional<base::Response> StaticContent::answer(const base::Request& request) const {
  if (request.method != "GET") return std::nullopt;
  std::string_view path(request.target);
  path = path.substr(0, path.find('?'));
  if (path == "/")
    return base::Response{200, {{"content-type", "text/html"}}, base::Body::full(html_)};
  if (path == "/openapi.json")
    return base::Response{200, {{"content-type", "application/json"}}, base::Body::full(json_)};
  return std::nullopt;
}

}  // namespace korvane::rest::content
