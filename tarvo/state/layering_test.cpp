// The layers of the code base, one row per rule of the house. The build already refuses a direct
// include across a folder's declared layers (cmake/check_layers.cmake); these rows follow every
// include, however indirect, and say which files of a folder may reach which others, which a
// rule per folder cannot: the value types beside the library's root modules in tarvo/, and the
// system headers that the pure protocol core must never see. (The simulation includes no
// transport itself, which the build checks; it reaches the transport's error records through
// the cluster task's, as the cluster task does.)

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

// The includes of a file: quoted ones as written, system ones as "<name>".
std::vector<std::string> includes(const fs::path& file) {
  static const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include))
      out.push_back(m[1] == "<" ? "<" + m[2].str() + ">" : m[2].str());
  }
  return out;
}

bool is_test_code(const std::string& file) {
  return file.ends_with("_test.cpp") || file.find("/testing/") != std::string::npos;
}

struct Row {
  const char* rule;
  std::vector<std::string> files;    // a folder ("tarvo/state/") or single files
  bool with_tests;                   // whether the folder's tests and testing/ helpers count
  std::vector<std::string> above;    // prefixes of what the files may not reach
  std::vector<std::string> allowed;  // files under `above` that they may reach all the same
};

// Every file reached from the row's files (system headers as "<name>"), with the file that
// included it first.
std::map<std::string, std::string> reached_from(const fs::path& root, const Row& row) {
  std::map<std::string, std::string> reached;
  std::vector<std::string> todo;
  auto start = [&](const std::string& name) {
    if (row.with_tests || !is_test_code(name)) {
      reached.emplace(name, "");
      todo.push_back(name);
    }
  };
  for (const std::string& at : row.files) {
    if (!at.ends_with("/")) {
      start(at);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / at)) {
      if (entry.is_regular_file())
        start(fs::relative(entry.path(), root).generic_string());
    }
  }
  while (!todo.empty()) {
    const std::string file = todo.back();
    todo.pop_back();
    for (const std::string& included : includes(root / file)) {
      const bool ours = !included.starts_with("<") && fs::exists(root / included);
      if (!reached.emplace(included, file).second || !ours)
        continue;
      todo.push_back(included);
    }
  }
  return reached;
}

TEST(Layering, NoLayerReachesALayerAboveIt) {
  const fs::path root = source_root();
  ASSERT_TRUE(fs::exists(root / "tarvo/state/node.hpp")) << root;

  // The protocol settings are a value module that the cluster log carries; their module path
  // puts them in tarvo/state/, and they reach nothing of the core but themselves.
  const std::string settings = "tarvo/state/config.hpp";
  const std::vector<std::string> value_types = {
      "tarvo/base.hpp",        "tarvo/node.hpp",        "tarvo/node.cpp",
      "tarvo/nodeset.hpp",     "tarvo/nodeset.cpp",     "tarvo/rpc.hpp",
      "tarvo/rpc.cpp",         "tarvo/logs.hpp",        "tarvo/logs.cpp",
      "tarvo/cluster_map.hpp", "tarvo/cluster_map.cpp", settings,
      "tarvo/state/config.cpp"};
  const Row rows[] = {
      {"core/ never includes tarvo/ or korvane/", {"core/"}, true, {"tarvo/", "korvane/"}, {}},
      {"tarvo/ never includes korvane/", {"tarvo/"}, true, {"korvane/"}, {}},
      {"tarvo/state/ is pure: no sockets, threads, transport, cluster task or peer client",
       {"tarvo/state/"},
       false,
       {"tarvo/udp/", "tarvo/cluster/", "tarvo/rest/", "tarvo/testing/", "<boost/asio", "<thread>",
        "<mutex>", "<condition_variable>", "<sys/socket.h>", "<netinet/"},
       {}},
      {"the protocol settings reach nothing of the protocol core",
       {settings, "tarvo/state/config.cpp"},
       false,
       {"tarvo/state/"},
       {settings}},
      {"the value types reach no layer above them but the settings values",
       value_types,
       false,
       {"tarvo/state/", "tarvo/udp/", "tarvo/cluster/", "tarvo/rest/", "tarvo/testing/"},
       {settings}},
      {"the transport reaches neither the protocol core nor the cluster task",
       {"tarvo/udp/"},
       false,
       {"tarvo/state/", "tarvo/cluster/", "tarvo/rest/"},
       {settings}},
      {"the protocol core and the cluster task never reach the simulation",
       {"tarvo/state/", "tarvo/cluster/"},
       true,
       {"tarvo/testing/"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    for (const std::string& at : row.files)
      ASSERT_TRUE(fs::exists(root / at)) << at;
    auto reached = reached_from(root, row);
    for (const auto& [file, by] : reached) {
      if (by.empty() || std::ranges::find(row.allowed, file) != row.allowed.end() ||
          !std::ranges::any_of(row.above,
                               [&](const auto& above) { return file.starts_with(above); }))
        continue;
      std::string chain = file;
      for (std::string at = by; !at.empty(); at = reached[at])
        chain = at + " -> " + chain;
      ADD_FAILURE() << chain;
    }
  }
}

}  // namespace
