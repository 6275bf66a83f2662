#pragma once
// Runs a coroutine to its end on the runtime's main context, driven by the test's thread as
// the daemon's main thread drives its main flow; sessions' tasks run on the workers meanwhile.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "core/runtime.hpp"

namespace korvane::zeb::testing {

template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);  // co_spawn needs a result that it can make empty
}

template <typename T>
T run_main(core::Runtime& rt, boost::asio::awaitable<T> task) {
  auto& main = rt.main();
  auto work = boost::asio::make_work_guard(main);
  auto done = boost::asio::co_spawn(main, as_optional(std::move(task)), boost::asio::use_future);
  main.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    main.run_one_for(std::chrono::milliseconds(10));
  return *done.get();
}

}  // namespace korvane::zeb::testing
