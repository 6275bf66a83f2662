#pragma once
// The asynchronous runtime of the process:
//   - workers(): one io_context run by exactly two threads, started by the constructor;
//   - main(): an io_context that the caller runs on the main thread;
//   - blocking(): a pool of threads for calls that block.
//
//   core::Runtime rt;
//   co_spawn(rt.make_strand(), cluster_task(), detached);  // never on two threads at once
//   co_spawn(rt.main(), main_flow(rt), detached);
//   rt.main().run();
//
// Inside a coroutine, `co_await core::run_blocking(rt, fn)` runs fn on the pool and resumes the
// coroutine on its own executor with fn's result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace core {

class Runtime {
 public:
  using WorkerExecutor = boost::asio::io_context::executor_type;

  explicit Runtime(std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins like stop(), then destroys what is still pending in the contexts.
  ~Runtime();

  WorkerExecutor workers() { return workers_.get_executor(); }
  boost::asio::io_context& main() { return main_; }
  boost::asio::thread_pool::executor_type blocking() { return pool_.get_executor(); }

  // A strand of the workers: what runs through it never runs on two threads at once.
  boost::asio::strand<WorkerExecutor> make_strand() { return boost::asio::make_strand(workers_); }

  // Stops the three contexts, leaving pending work undone, and joins the worker and pool
  // threads. Idempotent. Not from a worker or pool thread, which it would have to join.
  void stop();

 private:
  boost::asio::io_context main_{1};
  boost::asio::io_context workers_{2};
  boost::asio::executor_work_guard<WorkerExecutor> keep_running_{workers_.get_executor()};
  std::thread threads_[2];
  boost::asio::thread_pool pool_;
  bool stopped_ = false;
};

// Runs `fn` on `pool`, an executor of threads that may block; the awaiting coroutine resumes on
// its own executor with fn's result, which need not be default-constructible. An exception of
// fn comes out of the co_await.
template <std::invocable F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F fn) {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary in the awaited call: g++ 12 destroys such a temporary twice.
  if constexpr (std::is_void_v<R>) {
    auto job = [f = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
      f();
      co_return;
    };
    co_await boost::asio::co_spawn(std::move(pool), std::move(job), boost::asio::use_awaitable);
  } else {
    // co_spawn hands the result over in a value that it can make empty.
    auto job = [f = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
      co_return f();
    };
    auto result =
        co_await boost::asio::co_spawn(std::move(pool), std::move(job), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// The same on rt's pool of blocking threads.
template <std::invocable F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& rt, F fn) {
  return run_blocking(rt.blocking(), std::move(fn));
}

}  // namespace core
