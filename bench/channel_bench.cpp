// The unbounded queue: the cost of one item from a sender on one thread to a coroutine that
// receives on another, in a stream (the receiver mostly finds items waiting) and in ping-pong
// (every receive waits and is woken across threads); then, for comparison, the same without the
// second thread, and the ring's send.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "core/channel.hpp"
#include "core/ring.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// An io_context run by a thread of its own for as long as the object lives.
class Loop {
 public:
  Loop() : thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::thread thread_;
};

constexpr int kBatch = 10000;

void BM_UnboundedStream(benchmark::State& state) {
  Loop consumer;
  for (auto _ : state) {
    auto [tx, rx] = core::channel::unbounded<std::uint64_t>();
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        consumer.ctx(),
        [](auto rx) -> awaitable<std::uint64_t> {
          std::uint64_t sum = 0;
          while (auto item = co_await rx.recv())
            sum += *item;
          co_return sum;
        }(std::move(rx)),
        asio::use_future);
    for (std::uint64_t i = 0; i < kBatch; ++i)
      tx.send(i);
    { auto gone = std::move(tx); }
    benchmark::DoNotOptimize(done.get());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UnboundedStream)->UseManualTime();

void BM_UnboundedPingPong(benchmark::State& state) {
  Loop ping_loop, pong_loop;
  for (auto _ : state) {
    auto [ping_tx, ping_rx] = core::channel::unbounded<int>();
    auto [pong_tx, pong_rx] = core::channel::unbounded<int>();
    asio::co_spawn(
        pong_loop.ctx(),
        [](auto rx, auto tx) -> awaitable<void> {
          while (auto item = co_await rx.recv())
            tx.send(*item);
        }(std::move(ping_rx), std::move(pong_tx)),
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        ping_loop.ctx(),
        [](auto tx, auto rx) -> awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            tx.send(i);
            co_await rx.recv();
          }
        }(std::move(ping_tx), std::move(pong_rx)),
        asio::use_future)
        .get();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);  // round trips
}
BENCHMARK(BM_UnboundedPingPong)->UseManualTime();

// Every receive waits and is woken, but both coroutines share one thread: the cost of the wait
// and the wake themselves, without the operating system's thread wake-up.
void BM_UnboundedPingPongOneThread(benchmark::State& state) {
  asio::io_context ctx;
  auto [ping_tx, ping_rx] = core::channel::unbounded<int>();
  auto [pong_tx, pong_rx] = core::channel::unbounded<int>();
  asio::co_spawn(
      ctx,
      [](auto rx, auto tx) -> awaitable<void> {
        while (auto item = co_await rx.recv())
          tx.send(*item);
      }(std::move(ping_rx), std::move(pong_tx)),
      asio::detached);
  asio::co_spawn(
      ctx,
      [](benchmark::State& state, auto tx, auto rx) -> awaitable<void> {
        for (auto _ : state) {
          tx.send(0);
          co_await rx.recv();
        }
      }(state, std::move(ping_tx), std::move(pong_rx)),
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_UnboundedPingPongOneThread);

// The floor: send and take on one thread, no waiting and no waking.
void BM_UnboundedSendTryRecv(benchmark::State& state) {
  auto [tx, rx] = core::channel::unbounded<std::uint64_t>();
  std::uint64_t i = 0;
  for (auto _ : state) {
    tx.send(i++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_UnboundedSendTryRecv);

void BM_RingSendFull(benchmark::State& state) {
  auto [tx, rx] = core::ring::channel<std::uint64_t>(128);
  std::uint64_t i = 0;
  for (auto _ : state)
    tx.send(i++);  // past 128 every send also drops the oldest
}
BENCHMARK(BM_RingSendFull);

}  // namespace
