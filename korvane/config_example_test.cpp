// The example configuration that is installed beside the program (packaging/config.yaml): it
// must name every key the program reads, each commented out with its default, and give no
// password.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "core/yaml.hpp"
#include "korvane/config.hpp"

namespace korvane::config {
namespace {

using Variables = std::vector<core::environment::Variable>;

const Variables kRequired = {{"KORVANE_IP", "10.0.0.11"}, {"KORVANE_ZEB.REPLICA-PWD", "pw"}};

// The program skips unknown keys at the top level, so a key it reads there cannot be found by
// asking it; these are they.
const std::vector<std::string> kTopLevelKeys = {"api-port", "cluster", "hello-retry-interval",
                                                "ip",       "udp",     "zeb"};

std::string example_text() {
  std::ifstream file(KORVANE_EXAMPLE_CONFIG);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The example with its commented-out keys put back: a line whose first non-blank character is a
// '#' followed directly by a lower-case letter is a key ("#port: 5432"); prose has a blank
// after the '#'.
std::string uncommented(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    auto hash = line.find_first_not_of(' ');
    if (hash != std::string::npos && line[hash] == '#' && hash + 1 < line.size() &&
        std::islower(static_cast<unsigned char>(line[hash + 1])))
      line.erase(hash, 1);
    out += line + '\n';
  }
  return out;
}

// The keys of every section of `node`, by section path ("udp.socket"; "" for the top level).
void collect_keys(const core::tree::Node& node, const std::string& path,
                  std::map<std::string, std::vector<std::string>>& sections) {
  auto& keys = sections[path];
  for (const auto& [key, value] : node.members()) {
    keys.push_back(key);
    if (value.is_mapping())
      collect_keys(value, path.empty() ? key : path + "." + key, sections);
  }
  std::ranges::sort(keys);
}

class ExampleConfig : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "korvane-example-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    example_ = example_text();
    ASSERT_FALSE(example_.empty()) << "cannot read " << KORVANE_EXAMPLE_CONFIG;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::expected<Config, Error> load(const std::string& text, const Variables& variables) {
    std::ofstream(directory_ / "config.yaml") << text;
    return Config::load(directory_, variables);
  }
  std::string failure(const std::string& text, const Variables& variables) {
    auto config = load(text, variables);
    return config ? "loaded" : core::chain_text(config.error());
  }

  // The keys that the program's reader of a section accepts, from its refusal of one it does
  // not know: "...: unknown field `x`, expected one of `a`, `b`".
  std::vector<std::string> accepted_keys(const std::string& section) {
    Variables variables = kRequired;
    variables.push_back({"KORVANE_" + section + ".no-such-key", "1"});
    const std::string error = failure("", variables);
    std::vector<std::string> keys;
    auto at = error.find("expected");
    while (at != std::string::npos) {
      auto begin = error.find('`', at);
      auto end = begin == std::string::npos ? begin : error.find('`', begin + 1);
      if (end == std::string::npos)
        break;
      keys.push_back(error.substr(begin + 1, end - begin - 1));
      at = end + 1;
    }
    EXPECT_FALSE(keys.empty()) << section << ": " << error;
    std::ranges::sort(keys);
    return keys;
  }

  std::filesystem::path directory_;
  std::string example_;
};

TEST_F(ExampleConfig, NamesEveryKeyOfEverySection) {
  auto tree = core::yaml::parse(uncommented(example_));
  ASSERT_TRUE(tree) << tree.error().text();
  std::map<std::string, std::vector<std::string>> sections;
  collect_keys(*tree, "", sections);

  EXPECT_EQ(sections[""], kTopLevelKeys);
  for (const auto& [path, keys] : sections) {
    if (!path.empty()) {
      EXPECT_EQ(keys, accepted_keys(path)) << "section " << path;
    }
  }
  for (const char* section : {"zeb", "cluster", "udp", "udp.socket"})
    EXPECT_TRUE(sections.contains(section)) << section;
}

TEST_F(ExampleConfig, ShowsTheDefaultsAndNoPassword) {
  // As installed, it cannot run a node: the address and the password are for the operator.
  EXPECT_EQ(failure(example_, {}), "invalid configuration\nCaused by:\n  -> missing field `ip`");
  EXPECT_EQ(failure(example_, {{"KORVANE_IP", "10.0.0.11"}}),
            "invalid configuration\nCaused by:\n  -> zeb: missing field `replica-pwd`");
  // Uncommented, a bare replica-pwd is no password either.
  EXPECT_NE(failure(uncommented(example_), {}), "loaded");

  auto config = load(uncommented(example_), {{"KORVANE_ZEB.REPLICA-PWD", "pw"}});
  ASSERT_TRUE(config) << core::chain_text(config.error());
  // The defaults, but for the keys without one, which show an example value.
  Config expected;
  expected.zeb.replica_pwd = "pw";
  expected.tarvo.node.ip = *core::IpAddress::parse("10.0.0.11");
  expected.zeb.pgdata = "/var/lib/zeb/data";
  auto& socket = expected.tarvo.node.udp.socket;
  socket.loopback = true;
  socket.send_buffer_size = 4194304;
  socket.recv_buffer_size = 4194304;
  socket.interface = "eth0";
  socket.ipv4.ttl = 1;
  socket.ipv6.hops = 1;
  EXPECT_EQ(*config, expected);
}

}  // namespace
}  // namespace korvane::config
