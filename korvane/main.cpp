// The program `korvane`: one daemon beside each ZEB server of a cluster.

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "korvane/init.hpp"
#include "korvane/main_flow.hpp"

// The process environment, read whole by core::environment::from_environ so the configuration can
// take its variables from it.
extern char** environ;

int main(int argc, char** argv) {
  using namespace korvane;
  core::log::init_from_env();

  // With the error_code overload, a failing current_path yields an empty path instead of throwing.
  std::error_code ignored;
  const auto environment = core::environment::from_environ(environ);
  auto prepared = main_flow::prepare(std::span<const char* const>(argv, argc), environment,
                                     std::filesystem::current_path(ignored), std::cout, std::cerr);
  // The configuration or the command line has already ended the run, so main returns normally with
  // that status and no runtime is ever built.
  if (auto* exit = std::get_if<cli::Exit>(&prepared))
    return exit->status;
  auto& [cli, config] = std::get<main_flow::Prepared>(prepared);

  // Kept in an optional so a failure while building the runtime is caught, logged and turned into
  // the failure status.
  std::optional<core::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    KLOG_ERROR("korvane", "cannot build the asynchronous runtime: {}", e.what());
    return main_flow::kFailureStatus;
  }

  main_flow::Paths paths{.found = init::init_leader, .join = init::init_node};
  boost::asio::co_spawn(rt->main(), main_flow::main_flow(*rt, cli, std::move(config), paths),
                        [](std::exception_ptr failure, int status) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              KLOG_ERROR("korvane", "the main flow failed: {}", e.what());
                            } catch (...) {
                              KLOG_ERROR("korvane", "the main flow failed");
                            }
                            status = main_flow::kFailureStatus;
                          }
                          main_flow::end_process(status);
                        });
  rt->main().run();
  // Reached only when run() ran out of work before the completion handler ended the process.
  KLOG_ERROR("korvane", "the main thread ran out of work before the main flow ended");
  main_flow::end_process(main_flow::kFailureStatus);
}
