/*
 * Checks the runtime's threading promises: two worker threads besides the caller, strands that run
 * one coroutine at a time, run_blocking's hop to the pool and back, the main context on the
 * caller's thread, and stop destroying suspended coroutine frames.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/channel.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(Runtime, TwoWorkerThreadsRunBesideTheCaller) {
  core::Runtime rt;
  // Each handler waits here for the other, so the test finishes only if two worker threads run
  // handlers at once.
  std::latch both_running(2);
  std::promise<std::thread::id> ids[2];
  for (auto& id : ids) {
    asio::post(rt.workers(), [&] {
      both_running.arrive_and_wait();  // only returns when two handlers run at once
      id.set_value(std::this_thread::get_id());
    });
  }
  std::set<std::thread::id> threads{ids[0].get_future().get(), ids[1].get_future().get()};
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Runtime, AStrandRunsItsCoroutinesOneAtATime) {
  core::Runtime rt;
  auto strand = rt.make_strand();
  int counter = 0;  // unguarded: only the strand touches it
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  auto task = [&]() -> awaitable<void> {
    for (int i = 0; i < 10000; ++i) {
      if (inside.exchange(true))
        overlapped = true;
      ++counter;
      inside = false;
      // Yields after each step so the two coroutines interleave on the strand instead of one
      // running all its 10000 steps first.
      co_await asio::post(asio::use_awaitable);
    }
  };
  auto a = asio::co_spawn(strand, task(), asio::use_future);
  auto b = asio::co_spawn(strand, task(), asio::use_future);
  a.get();
  b.get();
  EXPECT_FALSE(overlapped);
  // Read on the strand itself, where counter is written; 2 tasks of 10000 steps give 20000.
  EXPECT_EQ(asio::co_spawn(
                strand, [&]() -> awaitable<int> { co_return counter; }, asio::use_future)
                .get(),
            20000);
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  auto held = std::make_shared<std::string>(64, 'x');
  core::Runtime rt;
  auto strand = rt.make_strand();
  auto task = [&]() -> awaitable<void> {
    bool on_pool = false;
    int value = co_await core::run_blocking(rt, [&] {
      on_pool = rt.blocking().running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(on_pool);
    EXPECT_TRUE(strand.running_in_this_thread());

    bool ran = false;
    co_await core::run_blocking(rt, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(strand.running_in_this_thread());

    // The runtime_error thrown on a pool thread is rethrown at this co_await.
    EXPECT_THROW(co_await core::run_blocking(rt, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);

    // A result without a default value, from a pool named by its executor, of a function that
    // owns what it captured (and must destroy it once).
    struct Named {
      explicit Named(std::string text) : text(std::move(text)) {}
      std::string text;
    };
    // Named: g++ 12 would destroy a temporary argument of the awaited call twice.
    auto name = [held] { return Named(*held); };
    // name is passed by value, so run_blocking owns a copy of the lambda and one more reference to
    // held, which must be released exactly once.
    Named named = co_await core::run_blocking(asio::any_io_executor(rt.blocking()), name);
    EXPECT_EQ(named.text, std::string(64, 'x'));
    EXPECT_TRUE(strand.running_in_this_thread());
  };
  asio::co_spawn(strand, task(), asio::use_future).get();
  // stop joins the pool threads, so by the check below every copy of the captured pointer has been
  // destroyed.
  rt.stop();  // the pool's last frames are gone
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Runtime, TheMainContextRunsOnTheCallersThreadAndAwaitsTheWorkers) {
  core::Runtime rt;
  auto [tx, rx] = core::channel::oneshot<std::thread::id>();
  asio::post(rt.workers(), [tx = std::move(tx)]() mutable { tx.send(std::this_thread::get_id()); });
  std::thread::id worker, resumed;
  asio::co_spawn(
      rt.main(),
      [&]() -> awaitable<void> {
        worker = *co_await rx.recv();
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  // Runs main's handlers on this thread, so the coroutine resumes here after the worker's send.
  rt.main().run();
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_NE(worker, resumed);
}

TEST(Runtime, StoppingDestroysCoroutinesThatStillWait) {
  auto [tx, rx] = core::channel::unbounded<int>();
  auto [watch_tx, watch_rx] = core::channel::watch<int>(0);
  auto alive = std::make_shared<int>(0);
  {
    core::Runtime rt;
    std::promise<void> waiting;
    auto waiter = [](auto& rx, [[maybe_unused]] std::shared_ptr<int> held,
                     std::promise<void>* started) -> awaitable<void> {
      if (started)
        started->set_value();
      co_await rx.recv();  // never completes: the sender stays
    };
    // rx is passed by reference, so only the coroutine frame, not the receiver, dies with the
    // runtime; alive is copied into the frame.
    asio::co_spawn(rt.make_strand(), waiter(rx, alive, &waiting), asio::detached);
    // main is never run, so this coroutine is still queued, holding its own watch receiver and a
    // copy of alive, when the runtime stops.
    asio::co_spawn(
        rt.main(),
        [](auto rx, [[maybe_unused]] std::shared_ptr<int> held) -> awaitable<void> {
          co_await rx.changed();
        }(watch_rx, alive),
        asio::detached);
    // Waits until the strand coroutine has started, so its frame and its copy of alive exist
    // before stop.
    waiting.get_future().get();
    rt.stop();
    rt.stop();
  }
  EXPECT_EQ(alive.use_count(), 1);  // both frames are gone
  EXPECT_TRUE(tx.send(1));          // the receiver is still ours
}

}  // namespace
