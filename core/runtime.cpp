/*
 * Starts both worker threads on the workers context and tears the runtime down in order: guard
 * released, contexts stopped, workers joined, then the pool.
 */
#include "core/runtime.hpp"

namespace core {

Runtime::Runtime(std::size_t blocking_threads) : pool_(blocking_threads) {
  for (auto& thread : threads_)
    thread = std::thread([this] { workers_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (std::exchange(stopped_, true))
    return;
  keep_running_.reset();
  workers_.stop();
  main_.stop();
  for (auto& thread : threads_)
    thread.join();
  pool_.stop();
  pool_.join();
}

}  // namespace core
