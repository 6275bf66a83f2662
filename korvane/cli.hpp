#pragma once
// The command line of the program and the marker file that remembers that the cluster has grown
// beyond one node.
//
//   korvane [new | add | help [SUBCOMMAND]] [-h | --help] [-V | --version]
//
// Without a subcommand the node joins when the marker file "add_node" is in the working
// directory, and founds a new cluster otherwise. The program never deletes the marker.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace korvane::cli {

inline constexpr std::string_view kProgramName = "korvane";
inline constexpr std::string_view kVersion = "1.5.3";
inline constexpr std::string_view kAbout =
    "Korvane - a set of ZEB features enabling operation in a clustered environment";
inline constexpr std::string_view kNewHelp = "новый кластер, с собой в качестве единственной ноды";
inline constexpr std::string_view kAddHelp = "нода существующего кластера";
inline constexpr std::string_view kMarkerFile = "add_node";

// The exit status after a usage error.
inline constexpr int kUsageStatus = 2;

enum class Commands { New, Add };

struct Cli {
  std::optional<Commands> subcommand;

  // True: join an existing cluster; false: found a new one. Without a subcommand the node joins
  // when the status of the marker file in `directory` (the working directory when empty) can be
  // read, following a symbolic link; any failure to read it means founding.
  bool command(const std::filesystem::path& directory = {}) const;

  bool operator==(const Cli&) const = default;
};

// The parser ended the parse itself: after printing the help or the version on `out` (status
// 0), or a usage error with the usage on `err` (status 2).
struct Exit {
  int status;
  bool operator==(const Exit&) const = default;
};

// Parses the program's arguments; `args` holds the program name first, as argv does.
std::variant<Cli, Exit> parse(std::span<const char* const> args, std::ostream& out,
                              std::ostream& err);

// Creates the marker file in `directory` (the working directory when empty), empty, with mode
// 0666 less the umask, truncating an existing one. A failure is only logged (target
// "korvane::cli").
void cluster_initialized(const std::filesystem::path& directory = {});

}  // namespace korvane::cli
