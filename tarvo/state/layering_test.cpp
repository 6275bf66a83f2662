// The protocol state is a pure core beneath the cluster task: nothing it includes, however
// indirectly, may come from the cluster task's folder, or the two layers would form a cycle
// again. The simulation harness (tarvo/testing) sits above both, so that its nodes run the
// cluster task's rules; neither layer may reach into it. The check follows the quoted includes
// of every file of a layer through the tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path source_root() {
  return KORVANE_SOURCE_DIR;
}

std::vector<std::string> quoted_includes(const fs::path& file) {
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include))
      out.push_back(m[1]);
  }
  return out;
}

// Every file reached from the files under `layer`, with the file that included it first.
std::map<std::string, std::string> reached_from(const fs::path& root, const std::string& layer) {
  std::map<std::string, std::string> reached;
  std::vector<std::string> todo;
  for (const auto& entry : fs::recursive_directory_iterator(root / layer)) {
    if (!entry.is_regular_file())
      continue;
    const std::string name = fs::relative(entry.path(), root).generic_string();
    reached.emplace(name, "");
    todo.push_back(name);
  }
  while (!todo.empty()) {
    const std::string file = todo.back();
    todo.pop_back();
    for (const std::string& included : quoted_includes(root / file)) {
      if (!fs::exists(root / included) || !reached.emplace(included, file).second)
        continue;
      todo.push_back(included);
    }
  }
  return reached;
}

TEST(Layering, NoLayerIncludesALayerAboveIt) {
  const fs::path root = source_root();
  ASSERT_TRUE(fs::exists(root / "tarvo/state/node.hpp")) << root;

  struct Row {
    std::string layer;
    std::vector<std::string> above;  // folders it may not reach
  };
  const Row rows[] = {
      {"tarvo/state/", {"tarvo/cluster/", "tarvo/testing/"}},
      {"tarvo/cluster/", {"tarvo/testing/"}},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(fs::exists(root / row.layer)) << row.layer;
    auto reached = reached_from(root, row.layer);
    for (const auto& [file, by] : reached) {
      if (!std::ranges::any_of(row.above, [&](const auto& above) { return file.starts_with(above); }))
        continue;
      std::string chain = file;
      for (std::string at = by; !at.empty(); at = reached[at])
        chain = at + " -> " + chain;
      ADD_FAILURE() << chain;
    }
  }
}

}  // namespace
