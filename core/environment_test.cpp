#include "core/environment.hpp"

#include <gtest/gtest.h>

#include "core/yaml.hpp"

namespace core {
namespace {

using environment::Variable;
using tree::Node;

// The tree the file gives with the variables laid over it, as YAML-like flow text.
std::string overlaid(std::string_view file, std::vector<Variable> variables) {
  Node root = *yaml::parse(file);
  environment::overlay(root, variables, "korvane_");
  std::string out;
  auto show = [&](auto& self, const Node& node) -> void {
    if (node.is_mapping()) {
      out += "{";
      for (std::size_t i = 0; i < node.members().size(); ++i) {
        if (i > 0)
          out += ",";
        out += node.members()[i].first + ":";
        self(self, node.members()[i].second);
      }
      out += "}";
    } else if (node.is_scalar()) {
      out += node.style() == Node::Style::Plain ? node.text() : "\"" + node.text() + "\"";
    } else {
      out += node.is_null() ? "~" : "[...]";
    }
  };
  show(show, root);
  return out;
}

TEST(Environment, VariableNamesKeys) {
  struct Case {
    const char* name;
    const char* tree;
  };
  const Case cases[] = {
      {"KORVANE_IP", "{ip:v}"},
      {"korvane_ip", "{ip:v}"},
      {"KORVANE_API-PORT", "{api-port:v}"},
      {"KORVANE_HELLO-RETRY-INTERVAL", "{hello-retry-interval:v}"},
      {"KORVANE_API_PORT", "{api_port:v}"},
      {"KORVANE_ZEB.PORT", "{zeb:{port:v}}"},
      {"KORVANE_UDP.SOCKET.GROUP", "{udp:{socket:{group:v}}}"},
      {"KORVANEX_IP", "{}"},
      {"KORVANE", "{}"},
      {"MY_KORVANE_IP", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlaid("", {{c.name, "v"}}), c.tree) << c.name;
  }
}

TEST(Environment, WinsOverTheFileAndKeepsItsOtherKeys) {
  struct Case {
    const char* file;
    std::vector<Variable> variables;
    const char* tree;
  };
  const Case cases[] = {
      {"api-port: 3000\nip: 10.0.0.1\n",
       {{"KORVANE_API-PORT", "3005"}},
       "{ip:10.0.0.1,api-port:3005}"},
      {"zeb:\n  path: /opt/zeb\n",
       {{"KORVANE_ZEB.PORT", "6000"}},
       "{zeb:{path:/opt/zeb,port:6000}}"},
      {"zeb:\n  port: '1'\n", {{"KORVANE_ZEB.PORT", "2"}}, "{zeb:{port:2}}"},
      // The value is text even where it looks like something else, and empty is a value.
      {"", {{"KORVANE_IP", ""}, {"KORVANE_A", "true"}}, "{ip:,a:true}"},
      // A later variable for the same key wins; a repeated file key gives way entirely.
      {"ip: a\nip: b\n", {{"KORVANE_IP", "c"}, {"korvane_ip", "d"}}, "{ip:d}"},
      // A section that is empty or not a mapping in the file becomes one.
      {"zeb:\n", {{"KORVANE_ZEB.PORT", "1"}}, "{zeb:{port:1}}"},
      {"zeb: text\n", {{"KORVANE_ZEB.PORT", "1"}}, "{zeb:{port:1}}"},
      // A variable naming a whole section replaces it with its text, for the reader to refuse.
      {"zeb:\n  port: 1\n", {{"KORVANE_ZEB", "x"}}, "{zeb:x}"},
      {"a: 1\n", {}, "{a:1}"},
      // A document that is not a mapping is left alone.
      {"[1]\n", {{"KORVANE_IP", "v"}}, "[...]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlaid(c.file, c.variables), c.tree) << c.file;
  }
}

TEST(Environment, SkipsVariablesThatAreNotUtf8) {
  std::vector<Variable> variables = {
      {"KORVANE_IP", "10.0.0.\xff"},
      {"KORVANE_\xc3\x28", "x"},
      {"KORVANE_API-PORT", "3001"},
  };
  EXPECT_EQ(overlaid("ip: 10.0.0.1\n", variables), "{ip:10.0.0.1,api-port:3001}");
}

TEST(Environment, ReadsEnvironAndFindsByExactName) {
  const char* entries[] = {"PGDATA=/data", "A=b=c", "EMPTY=", "NOEQUALS", "BAD=\xff", nullptr};
  auto variables = environment::from_environ(entries);
  ASSERT_EQ(variables.size(), 4u);
  EXPECT_EQ(variables[1].name, "A");
  EXPECT_EQ(variables[1].value, "b=c");
  EXPECT_EQ(environment::find(variables, "PGDATA"), "/data");
  EXPECT_EQ(environment::find(variables, "EMPTY"), "");
  EXPECT_EQ(environment::find(variables, "pgdata"), std::nullopt);
  EXPECT_EQ(environment::find(variables, "BAD"), std::nullopt);
  EXPECT_TRUE(environment::from_environ(nullptr).empty());
}

}  // namespace
}  // namespace core
