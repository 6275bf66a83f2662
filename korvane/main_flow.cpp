/*
 * Carries the program from its inputs to its exit status. The configuration is read before the
 * command line, the awaited flow picks one of two start-up coroutines and maps its outcome through
 * exit_status, and end_process leaves without unwinding.
 */
#include "korvane/main_flow.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/log.hpp"

namespace korvane::main_flow {

std::variant<Prepared, cli::Exit> prepare(std::span<const char* const> args,
                                          std::span<const core::environment::Variable> environment,
                                          const std::filesystem::path& directory, std::ostream& out,
                                          std::ostream& err) {
  auto config = config::Config::load(directory, environment);
  if (!config) {
    KLOG_ERROR("korvane", "{}", core::chain_text(config.error()));
    return cli::Exit{0};
  }
  auto parsed = cli::parse(args, out, err);
  if (auto* exit = std::get_if<cli::Exit>(&parsed))
    return *exit;
  return Prepared{std::get<cli::Cli>(parsed), *std::move(config)};
}

int exit_status(const std::expected<void, init::Error>& outcome) {
  if (outcome)
    return 0;
  KLOG_ERROR("korvane", "{}", core::chain_text(outcome.error()));
  return outcome.error().kind() == init::Error::Kind::Stopped ? 0 : kFailureStatus;
}

boost::asio::awaitable<int> main_flow(core::Runtime& rt, cli::Cli cli, config::Config config,
                                      Paths paths, std::filesystem::path directory) {
  // A true result from cli.command picks join. The test shows that an add_node file or the Add
  // command leads to join, while New leads to found even with the file present.
  const auto& path = cli.command(directory) ? paths.join : paths.found;
  co_return exit_status(co_await path(rt, std::move(config)));
}

void end_process(int status) {
  // Flushed by hand because _Exit runs no destructors or atexit handlers, so buffered output could
  // otherwise be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace korvane::main_flow
