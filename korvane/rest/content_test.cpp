/*
 * Tests that build a StaticContent, ask it for answers with bare requests, and drain each response
 * body on a private io_context so that answers can be compared as plain strings. The cases check
 * which method and target pairs get an answer, and that a repeated answer still carries the whole
 * document. They check that the JSON is sorted, two-space indented and ends with a one-entry
 * "servers". They check that scalar kinds survive the YAML to JSON conversion, and that
 * api_document converts small YAML inputs exactly and refuses broken ones with the documented
 * descriptions.
 */
#include "korvane/rest/content.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "core/json.hpp"

namespace korvane::rest::content {
namespace {

namespace asio = boost::asio;
using core::tree::Node;

StaticContent build(std::string address) {
  // A failed build is reported as a non-fatal failure with the error's description and text;
  // value() then throws std::bad_expected_access, so the test stops instead of using absent
  // content.
  auto content = StaticContent::build(std::move(address));
  if (!content)
    ADD_FAILURE() << content.error().description() << ": " << content.error().text();
  return std::move(content).value();
}

// Everything the body yields, chunk after chunk.
std::string drain(base::Body& body) {
  // Each call gets a fresh io_context: run() returns once the one spawned coroutine finishes, so
  // the future is already ready and get() does not block.
  asio::io_context ctx;
  auto all = asio::co_spawn(
      ctx,
      [&body]() -> asio::awaitable<std::string> {
        std::string out;
        // next() yields chunks until it gives an empty optional; an empty chunk string simply adds
        // nothing.
        while (auto chunk = co_await body.next())
          out += *chunk;
        co_return out;
      },
      asio::use_future);
  ctx.run();
  return all.get();
}

// A response with its body drained and its headers turned into plain string pairs, so EXPECT_EQ
// can compare it with vectors of literals.
struct Answered {
  std::uint16_t status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::optional<Answered> ask(const StaticContent& content, std::string method, std::string target) {
  // The request carries only a method and a target; its two trailing members are left empty.
  auto response = content.answer(base::Request{std::move(method), std::move(target), {}, {}});
  if (!response)
    return std::nullopt;
  Answered answered{response->status, {}, drain(response->body)};
  for (const auto& h : response->headers)
    answered.headers.emplace_back(h.name, h.value);
  return answered;
}

TEST(StaticContent, AnswersOnlyGetOfThePageAndTheDocument) {
  const StaticContent content = build("127.0.0.1:3000");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers html = {{"content-type", "text/html"}};
  const Headers json = {{"content-type", "application/json"}};

  struct Case {
    std::string method;
    std::string target;
    std::optional<Headers> headers;  // nullopt: left to the routes
  };
  // The cases show that matching is exact. The method is case-sensitive ("get" and "HEAD" are not
  // answered), and the path is compared byte for byte (a trailing slash, "/index.html" or upper
  // case go to the routes). Anything after "?" is ignored, so "/openapi.json?v=2&x" still gets the
  // document.
  const Case cases[] = {
      {"GET", "/", html},
      {"GET", "/?lang=en", html},
      {"GET", "/openapi.json", json},
      {"GET", "/openapi.json?v=2&x", json},
      {"HEAD", "/", std::nullopt},
      {"POST", "/openapi.json", std::nullopt},
      {"OPTIONS", "/openapi.json", std::nullopt},
      {"get", "/", std::nullopt},
      {"GET", "/index.html", std::nullopt},
      {"GET", "/openapi.json/", std::nullopt},
      {"GET", "/OPENAPI.JSON", std::nullopt},
      {"GET", "/openapi.yaml", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "/map", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answered = ask(content, c.method, c.target);
    // ASSERT returns from the whole test body, so a mismatch here ends every remaining case, not
    // just this one.
    ASSERT_EQ(answered.has_value(), c.headers.has_value());
    if (!answered)
      continue;
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->headers, *c.headers);
    // The expected body follows from the case's header list: the page for text/html, the JSON
    // document otherwise.
    EXPECT_EQ(answered->body, *c.headers == html ? content.html() : content.json());
  }
}

TEST(StaticContent, EveryAnswerCarriesTheWholeDocument) {
  const StaticContent content = build("127.0.0.1:3000");
  // Asking three times checks that a later answer still carries the full text after earlier bodies
  // were drained to the end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(content, "GET", "/openapi.json")->body, content.json());
    EXPECT_EQ(ask(content, "GET", "/")->body, content.html());
  }
  EXPECT_TRUE(content.html().starts_with("<!DOCTYPE html>"));
  // The page must reference the viewer bundle at exactly this pinned package path.
  EXPECT_NE(content.html().find("swagger-ui-dist@4.5.0/swagger-ui-bundle.js"), std::string::npos);
}

// Keys of every mapping strictly ascending as bytes (which also rules out repeated keys).
void expect_keys_in_byte_order(const Node& node, const std::string& path) {
  // Sequences are descended into so that mappings nested in arrays are checked too; their path
  // records the index, e.g. "/tags[0]".
  if (node.is_sequence()) {
    for (std::size_t i = 0; i < node.items().size(); ++i)
      expect_keys_in_byte_order(node.items()[i], fmt::format("{}[{}]", path, i));
  }
  if (!node.is_mapping())
    return;
  const auto& members = node.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) {
      // Strict less-than on std::string compares bytes, and two equal neighbouring keys fail it,
      // which is how a repeated key is caught.
      EXPECT_LT(members[i - 1].first, members[i].first) << "under " << path;
    }
    expect_keys_in_byte_order(members[i].second, path + "/" + members[i].first);
  }
}

TEST(StaticContent, DocumentIsSortedPrettyJsonEndingWithTheServer) {
  const StaticContent content = build("10.0.0.5:3000");
  auto document = core::json::parse(content.json());
  ASSERT_TRUE(document) << document.error().text();
  ASSERT_TRUE(document->is_mapping());
  const auto& top = document->members();
  ASSERT_FALSE(top.empty());
  // Pinning the first and last keys checks both ends of the sorted top-level mapping; "servers" is
  // where api_document puts the server entry.
  EXPECT_EQ(top.front().first, "components");
  EXPECT_EQ(top.back().first, "servers");
  expect_keys_in_byte_order(*document, "");

  const Node& servers = top.back().second;
  ASSERT_TRUE(servers.is_sequence());
  ASSERT_EQ(servers.items().size(), 1u);
  const Node* url = servers.items()[0].find("url");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->text(), "http://10.0.0.5:3000");
  // The server entry holds only "url", with no description or variables beside it.
  EXPECT_EQ(servers.items()[0].members().size(), 1u);

  // Two-space indentation: each line is indented by its depth, one level per open bracket, and
  // no line ends in a blank; members are written "key": value.
  std::istringstream lines(content.json());
  std::string line;
  int depth = 0;
  int number = 0;
  // A line that starts with a closing bracket is dedented before its indent is checked, and a line
  // ending in an opening bracket deepens the lines after it. For example, "  \"l\": [" sits at
  // depth 1 with indent 2 and moves the next line to depth 2. "[]" and "{}" end in a closing
  // bracket, so they leave the depth unchanged.
  while (std::getline(lines, line)) {
    ++number;
    SCOPED_TRACE(fmt::format("line {}: {}", number, line));
    std::size_t indent = line.find_first_not_of(' ');
    // An empty line, or one made only of spaces, fails here because find_first_not_of gives npos.
    ASSERT_NE(indent, std::string::npos);
    bool closes = line[indent] == '}' || line[indent] == ']';
    if (closes)
      --depth;
    EXPECT_EQ(indent, static_cast<std::size_t>(2 * depth));
    EXPECT_NE(line.back(), ' ');
    if (line.ends_with("{") || line.ends_with("["))
      ++depth;
  }
  EXPECT_EQ(depth, 0);
  // A fixed excerpt pins one object at depth 3 (six spaces): sorted keys, unquoted numbers, "key":
  // value with a comma after every member but the last, and the closing brace followed by a comma.
  EXPECT_NE(content.json().find("\n      \"Port\": {\n"
                                "        \"example\": 8080,\n"
                                "        \"format\": \"int32\",\n"
                                "        \"maximum\": 65535,\n"
                                "        \"minimum\": 0,\n"
                                "        \"type\": \"integer\"\n"
                                "      },\n"),
            std::string::npos);
  // The document ends at its closing brace, with no trailing newline and no tabs anywhere.
  EXPECT_FALSE(content.json().ends_with("\n"));
  EXPECT_EQ(content.json().find('\t'), std::string::npos);
}

// The JSON keeps what the YAML means: quoted and dotted texts stay strings, plain numbers and
// booleans become JSON numbers and booleans.
TEST(StaticContent, DocumentKeepsScalarKinds) {
  const StaticContent content = build("127.0.0.1:3000");
  auto document = core::json::parse(content.json());
  ASSERT_TRUE(document);
  // Walks the path one key at a time; once a key is missing the pointer stays null, so ASSERT_NE
  // reports the case.
  auto at = [&](std::initializer_list<std::string_view> path) -> const Node* {
    const Node* node = &*document;
    for (auto key : path) {
      node = node ? node->find(key) : nullptr;
    }
    return node;
  };
  using Style = Node::Style;
  struct Case {
    std::initializer_list<std::string_view> path;
    Style style;
    std::string text;
  };
  // Version-like texts such as "3.0.3" must come out as strings, and 4294967295, beyond 32-bit
  // range, as a number written in full.
  const Case cases[] = {
      {{"openapi"}, Style::Text, "3.0.3"},
      {{"info", "version"}, Style::Text, "0.1.0"},
      {{"info", "title"}, Style::Text, "korvane rest api"},
      {{"components", "schemas", "Port", "example"}, Style::Number, "8080"},
      {{"components", "schemas", "Port", "maximum"}, Style::Number, "65535"},
      {{"components", "schemas", "Term", "maximum"}, Style::Number, "4294967295"},
      {{"components", "schemas", "Duration", "example"}, Style::Text, "5ms"},
      {{"components", "schemas", "Config", "additionalProperties"}, Style::Boolean, "false"},
      {{"components", "parameters", "NodeInPath", "required"}, Style::Boolean, "true"},
      {{"paths", "/map", "get", "operationId"}, Style::Text, "getMap"},
  };
  for (const auto& c : cases) {
    std::string where;
    for (auto key : c.path)
      where += fmt::format("/{}", key);
    SCOPED_TRACE(where);
    const Node* node = at(c.path);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->is_scalar());
    EXPECT_EQ(node->style(), c.style);
    EXPECT_EQ(node->text(), c.text);
  }
  // Status keys are texts like every key; the document names them as such.
  const Node* responses = at({"paths", "/is-leader", "get", "responses"});
  ASSERT_NE(responses, nullptr);
  EXPECT_NE(responses->find("200"), nullptr);
}

TEST(ApiDocument, TurnsYamlIntoSortedPrettyJson) {
  struct Case {
    std::string yaml;
    std::string json;  // before the "servers" member, which every document ends with
  };
  // Each expected text stops before the "servers" member added below. "False" reads as false and
  // "~" or an empty value as null, but "yes" stays a string under the core schema. 0x1f gives 31,
  // 0o17 gives 15 and 1e3 prints as 1000. 18446744073709551616, one more than the largest 64-bit
  // unsigned value, becomes the double 1.8446744073709552e+19. In the last case an existing
  // "servers" key is replaced by the given URL.
  const Case cases[] = {
      {"b: 1\na: 2\n", "{\n  \"a\": 2,\n  \"b\": 1,\n"},
      // Byte order: upper case, digits and "$" before lower case; no locale.
      {"b: 1\nB: 2\n$ref: 3\n'10': 4\n'9': 5\n",
       "{\n  \"$ref\": 3,\n  \"10\": 4,\n  \"9\": 5,\n  \"B\": 2,\n  \"b\": 1,\n"},
      {"a: 1\na: 2\n", "{\n  \"a\": 2,\n"},
      {"e: []\no: {}\nl: [1, [2], {x: y}]\n",
       "{\n  \"e\": [],\n  \"l\": [\n    1,\n    [\n      2\n    ],\n    {\n      \"x\": \"y\"\n   "
       " }\n"
       "  ],\n  \"o\": {},\n"},
      {"a: true\nb: False\nc: ~\nd:\ne: yes\nf: 'true'\n",
       "{\n  \"a\": true,\n  \"b\": false,\n  \"c\": null,\n  \"d\": null,\n  \"e\": \"yes\",\n"
       "  \"f\": \"true\",\n"},
      {"a: -12\nb: +7\nc: 0x1f\nd: 0o17\ne: 1.5\nf: 1e3\ng: 18446744073709551616\nh: '12'\n",
       "{\n  \"a\": -12,\n  \"b\": 7,\n  \"c\": 31,\n  \"d\": 15,\n  \"e\": 1.5,\n  \"f\": 1000,\n"
       "  \"g\": 1.8446744073709552e+19,\n  \"h\": \"12\",\n"},
      {"a: 3.0.3\nb: \"say \\\"hi\\\"\\t\\u0001\"\nc: é\n",
       "{\n  \"a\": \"3.0.3\",\n  \"b\": \"say \\\"hi\\\"\\t\\u0001\",\n  \"c\": \"é\",\n"},
      {"servers: [{url: old}]\na: 1\n", "{\n  \"a\": 1,\n"},
  };
  // Every converted document ends with this member at indent 2, then the closing brace with no
  // newline.
  const std::string servers =
      "  \"servers\": [\n    {\n      \"url\": \"http://h:1\"\n    }\n  ]\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto json = api_document(c.yaml, "http://h:1");
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, c.json + servers);
  }
}

TEST(ApiDocument, RefusesBrokenDocuments) {
  struct Case {
    std::string yaml;
    std::string description;
  };
  // An unclosed flow sequence and a second document after "---" fail to read. A sequence root, a
  // plain text root and empty input fail the mapping check. Infinity and NaN fail the write
  // wherever they sit, even inside a sequence or a nested mapping.
  const Case cases[] = {
      {"a: [1, 2\n", "Error :: Read"},          {"a: 1\n---\nb: 2\n", "Error :: Read"},
      {"- a\n- b\n", "Error :: InvalidFormat"}, {"just text\n", "Error :: InvalidFormat"},
      {"", "Error :: InvalidFormat"},           {"a: .inf\n", "Error :: Write"},
      {"a: [-.inf]\n", "Error :: Write"},       {"a: {b: .nan}\n", "Error :: Write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto json = api_document(c.yaml, "http://h:1");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().description(), c.description);
    // Each refusal must also carry a non-empty text beside its description.
    EXPECT_FALSE(json.error().text().empty());
  }
}

TEST(StaticContent, ServerUrlFollowsTheListeningAddress) {
  struct Case {
    std::string address;
    std::string url;
  };
  const Case cases[] = {
      {"127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"[fd00::5]:8080", "http://[fd00::5]:8080"},
      {"[::1]:3000", "http://[::1]:3000"},
  };
  for (const auto& c : cases) {
    const StaticContent content = build(c.address);
    // Doubled braces are fmt's literal braces; the expected tail has "servers" at indent 2, "url"
    // at indent 6, and a final "}" with no newline.
    std::string expected =
        fmt::format("\"servers\": [\n    {{\n      \"url\": \"{}\"\n    }}\n  ]\n}}", c.url);
    EXPECT_TRUE(content.json().ends_with(expected))
        << content.json().substr(content.json().size() - 80);
  }
}

}  // namespace
}  // namespace korvane::rest::content
