/*
 * Parses the command line with CLI11 into either a Cli naming the chosen subcommand or an Exit
 * carrying the status after help, version or a usage error. Cli::command later decides between
 * joining and founding, and looks at the marker file only when no subcommand was given.
 * cluster_initialized writes that marker. Both go through marker_path, so the file one tests is
 * the file the other creates.
 */
#include "korvane/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace korvane::cli {
namespace {

constexpr std::string_view kHelpHelp = "Print this message or the help of the given subcommand(s)";

std::filesystem::path marker_path(const std::filesystem::path& directory) {
  // An empty directory gives the bare relative name, which the system resolves against the working
  // directory at each call.
  return directory.empty() ? std::filesystem::path(kMarkerFile) : directory / kMarkerFile;
}

// The usage error as the user sees it: what went wrong, then how the program is called.
std::string failure_text(const CLI::App* app, const CLI::Error& e) {
  std::string out = fmt::format("error: {}\n\n", e.what());
  out += fmt::format("Usage: {} [OPTIONS] [SUBCOMMAND]\n\n", kProgramName);
  out += fmt::format("For more information try '{} --help'\n", app->get_name());
  return out;
}

}  // namespace

bool Cli::command(const std::filesystem::path& directory) const {
  if (subcommand)
    return *subcommand == Commands::Add;
  // The stat result itself is discarded: only success matters, so a directory in the marker's
  // place also counts.
  struct stat status {};
  return ::stat(marker_path(directory).c_str(), &status) == 0;
}

std::variant<Cli, Exit> parse(std::span<const char* const> args, std::ostream& out,
                              std::ostream& err) {
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // At most one subcommand is allowed, so "new add" is refused as a usage error.
  app.require_subcommand(0, 1);
  app.failure_message(failure_text);
  CLI::App* new_command = app.add_subcommand("new", std::string(kNewHelp));
  CLI::App* add_command = app.add_subcommand("add", std::string(kAddHelp));
  CLI::App* help_command = app.add_subcommand("help", std::string(kHelpHelp));
  std::vector<std::string> help_topics;
  help_command->add_option("subcommand", help_topics, "The subcommand whose help to print");

  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    // CLI11's exit prints help and version on out with status 0 and any other error on err with a
    // non-zero status. Every non-zero status is folded into kUsageStatus.
    const int status = app.exit(e, out, err);
    return Exit{status == 0 ? 0 : kUsageStatus};
  }

  if (help_command->parsed()) {
    const CLI::App* topic = &app;
    for (const std::string& name : help_topics) {
      const CLI::App* sub = nullptr;
      // Only the three known names are looked up, so any other topic, such as "help grow", becomes
      // the same usage error as an unknown argument.
      if (name == "new" || name == "add" || name == "help")
        sub = topic->get_subcommand(name);
      if (sub == nullptr || topic != &app) {
        err << failure_text(&app, CLI::ExtrasError({name}));
        return Exit{kUsageStatus};
      }
      topic = sub;
    }
    const std::string name = topic == &app ? std::string(kProgramName)
                                           : fmt::format("{} {}", kProgramName, topic->get_name());
    out << topic->get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal);
    return Exit{0};
  }
  if (new_command->parsed())
    return Cli{Commands::New};
  if (add_command->parsed())
    return Cli{Commands::Add};
  return Cli{};
}

void cluster_initialized(const std::filesystem::path& directory) {
  const int fd =
      ::open(marker_path(directory).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const core::OsError error = core::OsError::last();
    KLOG_ERROR("korvane::cli", "cannot create init file: {}", error);
    return;
  }
  ::close(fd);
}

}  // namespace korvane::cli
