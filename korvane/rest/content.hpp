#pragma once
// The two fixed documents that every node serves beside its API: the OpenAPI description of the
// API as JSON at "/openapi.json" and, at "/", a page that shows it in an OpenAPI viewer.
//
//   auto content = StaticContent::build("10.0.0.5:3000");   // once per server
//   auto shared = std::make_shared<const StaticContent>(std::move(*content));
//   if (auto answer = shared->answer(request)) return std::move(*answer);  // before any route
//
// Both documents are built into the program (openapi.yaml and index.html beside this file); the
// JSON is produced once, here, from the YAML.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "korvane/rest/base.hpp"

namespace korvane::rest::content {

// The OpenAPI document `yaml` as JSON, two-space indented, the keys of every object in byte order
// (a key given twice keeps its last value), with "servers" set to the one entry `server_url`.
// Quoted scalars stay strings; plain ones read as the YAML core schema says (numbers, booleans,
// nulls, else strings). Fails with
//   "Error :: Read"           text that is not YAML,
//   "Error :: InvalidFormat"  a root that is not a mapping,
//   "Error :: Write"          a value that JSON cannot express (.inf, .nan).
std::expected<std::string, core::ForeignError> api_document(std::string_view yaml,
                                                            std::string server_url);

class StaticContent {
 public:
  // `listening_address` is the server's address as host and port, an IPv6 host in brackets
  // ("10.0.0.5:3000", "[fd00::5]:3000"), which is how an asio endpoint prints itself. The
  // document's "servers" names "http://" followed by it.
  //
  // Fails only when the built-in document is broken, as api_document says.
  static std::expected<StaticContent, core::ForeignError> build(std::string listening_address);

  // The answer for GET "/" (the page) and GET "/openapi.json" (the document), whatever the query
  // string; nullopt for every other method and path, which the routes then answer.
  std::optional<base::Response> answer(const base::Request& request) const;

  const std::string& json() const { return json_; }
  const std::string& html() const { return html_; }

 private:
  StaticContent(std::string json, std::string html)
      : json_(std::move(json)), html_(std::move(html)) {}

  std::string json_;  // pretty-printed, keys in byte order at every level
  std::string html_;
};

}  // namespace korvane::rest::content
