/*
 * Checks the ring queue through its public use: dropping of the oldest entries, keeping entries
 * without a reader, sharing between readers, ending once writers are gone, readers on worker
 * threads and merging with core::channel::select. run drives a coroutine on an io_context until it
 * has no work left; take_all empties a reader without waiting.
 */
#include "core/ring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;

template <typename T>
T run(asio::io_context& ctx, awaitable<T> task) {
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  // restart lets a context that an earlier run or poll left stopped run again.
  ctx.restart();
  ctx.run();
  return result.get();
}

template <typename T>
std::vector<T> take_all(core::ring::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto entry = rx.try_recv())
    out.push_back(std::move(*entry));
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i)
    out.push_back(i);
  return out;
}

TEST(Ring, AFullRingDropsItsOldestEntries) {
  struct Case {
    std::size_t capacity;
    int sends;
  };
  for (auto [capacity, sends] :
       {Case{128, 129}, Case{128, 128}, Case{128, 300}, Case{1, 3}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << capacity << " entries, " << sends << " sends");
    auto [tx, rx] = core::ring::channel<int>(capacity);
    for (int i = 0; i < sends; ++i)
      tx.send(i);
    // With 128 entries and 129 sends, 0 is dropped and 1..128 remain; with 3 entries and 2 sends,
    // max clamps -1 to 0 and all are kept.
    const int first_kept = std::max(0, sends - static_cast<int>(capacity));
    EXPECT_EQ(take_all(rx), range(first_kept, sends));
    // The ring goes on working after wrapping around.
    tx.send(1000);
    EXPECT_EQ(rx.try_recv(), 1000);
  }
}

TEST(Ring, KeepsEntriesWhileNoReaderExists) {
  auto [tx, rx] = core::ring::channel<std::string>(2);
  { auto gone = std::move(rx); }
  tx.send("a");
  tx.send("b");
  tx.send("c");
  auto late = tx.subscribe();
  EXPECT_EQ(take_all(late), (std::vector<std::string>{"b", "c"}));
}

TEST(Ring, EachEntryGoesToTheFirstReaderThatAsks) {
  auto [tx, first] = core::ring::channel<int>(128);
  auto second = first;
  auto third = tx.subscribe();
  for (int i = 0; i < 6; ++i)
    tx.send(i);
  // Readers take in turn from one head, so each gets the next oldest entry whichever reader it is.
  EXPECT_EQ(first.try_recv(), 0);
  EXPECT_EQ(second.try_recv(), 1);
  EXPECT_EQ(third.try_recv(), 2);
  EXPECT_EQ(take_all(second), range(3, 6));
  EXPECT_FALSE(first.try_recv());
}

TEST(Ring, EndsForEveryReaderOnceNoWriterIsLeftAndItIsEmpty) {
  asio::io_context ctx;
  auto [tx, rx] = core::ring::channel<int>(4);
  auto other = rx;
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.ended());  // a writer is left

  std::vector<std::optional<int>> got;
  auto reader = [&](core::ring::Receiver<int>& r) -> awaitable<void> {
    got.push_back(co_await r.recv());
    got.push_back(co_await r.recv());
  };
  asio::co_spawn(ctx, reader(rx), asio::detached);
  // poll runs only ready handlers: the reader takes 1, then suspends on its second recv.
  ctx.poll();  // took 1, now waits
  { auto gone = std::move(copy); }
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
  EXPECT_TRUE(other.ended());
  EXPECT_EQ(run(ctx, other.recv()), std::nullopt);
}

TEST(Ring, ReadersOnTheWorkerThreadsShareTheEntries) {
  constexpr int kEntries = 50000;
  core::Runtime rt;
  // Capacity equals the number of sends, so the check below can demand that each entry be seen
  // once.
  auto [tx, rx] = core::ring::channel<int>(kEntries);  // large enough that nothing is dropped
  auto read = [](core::ring::Receiver<int> r) -> awaitable<std::vector<int>> {
    std::vector<int> taken;
    while (auto entry = co_await r.recv())
      taken.push_back(*entry);
    co_return taken;
  };
  auto a = asio::co_spawn(rt.workers(), read(rx), asio::use_future);
  auto b = asio::co_spawn(rt.workers(), read(tx.subscribe()), asio::use_future);
  { auto gone = std::move(rx); }
  for (int i = 0; i < kEntries; ++i)
    tx.send(i);
  { auto gone = std::move(tx); }

  // Each reader sees its share in order, and every entry is taken exactly once.
  std::vector<char> seen(kEntries, 0);
  for (auto* result : {&a, &b}) {
    auto taken = result->get();
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    for (int entry : taken)
      ++seen[entry];
  }
  // A count of 1 everywhere means no entry was lost or taken twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kEntries);
}

TEST(Ring, SelectMergesARingWithAQueueUntilBothEnd) {
  asio::io_context ctx;
  auto [rpc_tx, rpc] = core::ring::channel<std::string>(128);
  auto [event_tx, events] = core::channel::unbounded<std::string>();
  rpc_tx.send("rpc-1");
  rpc_tx.send("rpc-2");
  event_tx.send("event-1");
  event_tx.send("event-2");
  { auto gone = std::move(rpc_tx); }
  { auto gone = std::move(event_tx); }
  auto merge = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> rpcs, evs;
    for (;;) {
      auto got = co_await core::channel::select(rpc, events);
      if (got.both_ended())
        break;
      // Alternative 1 comes from rpc and alternative 2 from events, as the get calls show.
      if (got.value.index() == 1) {
        rpcs.push_back(std::get<1>(got.value));
      } else {
        evs.push_back(std::get<2>(got.value));
      }
    }
    // Each source's entries keep their order, so the result does not depend on how select
    // interleaves the two.
    rpcs.insert(rpcs.end(), evs.begin(), evs.end());
    co_return rpcs;
  };
  EXPECT_EQ(run(ctx, merge()), (std::vector<std::string>{"rpc-1", "rpc-2", "event-1", "event-2"}));
}

}  // namespace
