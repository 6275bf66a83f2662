#pragma once
// The program from its start to its end, apart from the start-up paths themselves:
//   prepare    the configuration, then the command line (nothing runs yet);
//   main_flow  on the main thread's io_context: the path choice, the path, the exit status;
//   end_process  the end, without waiting for other tasks or stopping the local server.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <variant>

#include "core/environment.hpp"
#include "core/runtime.hpp"
#include "korvane/cli.hpp"
#include "korvane/config.hpp"
#include "korvane/init.hpp"

namespace korvane::main_flow {

// The exit status of every failure after the configuration was read.
inline constexpr int kFailureStatus = 255;

// The two start-up paths: init::init_leader and init::init_node in the program.
struct Paths {
  std::function<init::Result(core::Runtime&, config::Config)> found;
  std::function<init::Result(core::Runtime&, config::Config)> join;
};

struct Prepared {
  cli::Cli cli;
  config::Config config;
};

// Loads the configuration from `directory` and `environment`, then parses `args`. A
// configuration error is logged (target "korvane") and ends with status 0 before the command
// line is read; the parser's own end (help, version, usage error) is passed on.
std::variant<Prepared, cli::Exit> prepare(std::span<const char* const> args,
                                          std::span<const core::environment::Variable> environment,
                                          const std::filesystem::path& directory, std::ostream& out,
                                          std::ostream& err);

// Logs the outcome of a start-up path as the program reports it (target "korvane") and gives
// the exit status: 0 for success (nothing logged) and for Stopped, 255 for any other error.
int exit_status(const std::expected<void, init::Error>& outcome);

// Chooses the path (Cli::command, the marker looked up in `directory`), runs it with the
// configuration and yields the exit status.
boost::asio::awaitable<int> main_flow(core::Runtime& rt, cli::Cli cli, config::Config config,
                                      Paths paths, std::filesystem::path directory = {});

// Flushes the standard streams and ends the process at once with `status`: no destructor runs,
// no other task is waited for.
[[noreturn]] void end_process(int status);

}  // namespace korvane::main_flow
