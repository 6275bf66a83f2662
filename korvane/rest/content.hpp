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

#include "core/error.hpp"
#include "korvane/rest/base.hpp"

namespace korvane::rest::content {

class StaticContent {
 public:
  // `listening_address` is the server's address as host and port, an IPv6 host in brackets
  // ("10.0.0.5:3000", "[fd00::5]:3000"), which is how an asio endpoint prints itself. The
  // document's "servers" names "http://" followed by it.
  //
  // Fails only when the built-in document is broken: its root is not a mapping
  // ("Error :: InvalidFormat"), it is not YAML ("Error :: Read") or it holds a value that JSON
  // cannot express ("Error :: Write").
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
