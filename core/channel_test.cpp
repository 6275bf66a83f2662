/*
 * Exercises the core::channel queues (unbounded multi-sender queues, one-shot replies, watch
 * values, and select over two sources) on io_context and runtime executors. The run helper spawns
 * one coroutine, drives the context on the calling thread and returns the coroutine's result, so
 * most tests read as sequential code. drain collects an unbounded queue until its end. Tests that
 * must observe a wait in progress instead spawn detached tasks and step the context with poll,
 * sending between steps. A sender or receiver is dropped by moving it into a scoped local named
 * gone, which destroys it at the closing brace.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using core::channel::oneshot;
using core::channel::select;
using core::channel::unbounded;
using core::channel::watch;

// Runs `task` on `ctx` from this thread until nothing is left to do; returns its result.
template <typename T>
T run(asio::io_context& ctx, awaitable<T> task) {
  // use_future makes result.get() block until the task finishes and rethrow anything it threw.
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  // Several tests call run more than once on the same context, and a context whose run has
  // returned stays stopped until it is restarted.
  ctx.restart();
  ctx.run();
  return result.get();
}

// Pulls items until recv yields an empty optional, which happens only when the buffer is empty and
// no sender is left.
template <typename T>
awaitable<std::vector<T>> drain(core::channel::UnboundedReceiver<T>& rx) {
  std::vector<T> out;
  while (auto item = co_await rx.recv())
    out.push_back(std::move(*item));
  co_return out;
}

// --- unbounded ---------------------------------------------------------------------------------

TEST(Unbounded, BufferedItemsOutliveTheLastSenderInOrder) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded<std::unique_ptr<int>>();
  {
    // Two senders feed one queue: tx sends 0 to 2 and copy sends 3 to 5. Both are gone before
    // anything is received.
    auto copy = tx;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(tx.send(std::make_unique<int>(i)));
    for (int i = 3; i < 6; ++i)
      EXPECT_TRUE(copy.send(std::make_unique<int>(i)));
    auto gone = std::move(tx);
  }
  // Buffered items keep the receiver from counting as ended, even though no sender is left.
  EXPECT_FALSE(rx.ended());
  auto items = run(ctx, drain(rx));
  ASSERT_EQ(items.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(*items[i], i);
  EXPECT_TRUE(rx.ended());
  EXPECT_FALSE(rx.try_recv());
}

TEST(Unbounded, EveryCopyOfTheSenderKeepsTheQueueOpen) {
  auto [tx, rx] = unbounded<int>();
  // tx, copy and assigned are three live senders. The queue stays open until the third one goes.
  auto copy = tx;
  auto assigned = tx;
  assigned = copy;  // one sender replaced by another: still three
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_FALSE(rx.ended());
  EXPECT_TRUE(assigned.send(7));
  EXPECT_EQ(rx.try_recv(), 7);
  { auto gone = std::move(assigned); }
  EXPECT_TRUE(rx.ended());
}

TEST(Unbounded, DroppingTheReceiverFailsSendsAndReleasesBufferedItems) {
  // The queue carries one-shot senders, so destroying a buffered item shows up through its
  // receiver.
  auto [tx, rx] = unbounded<core::channel::OneshotSender<int>>();
  auto [reply, answer] = oneshot<int>();
  EXPECT_TRUE(tx.send(std::move(reply)));
  { auto gone = std::move(rx); }
  // The reply's sender went down with the queue, so its receiver learns that no answer comes.
  EXPECT_TRUE(answer.ended());
  auto [late, unused] = oneshot<int>();
  // A send after the receiver went returns false and keeps nothing: late is destroyed, so unused
  // ends too.
  EXPECT_FALSE(tx.send(std::move(late)));
  EXPECT_TRUE(unused.ended());
}

TEST(Unbounded, SendNeverResumesTheReceiverInline) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  std::optional<int> got;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { got = *co_await rx.recv(); }, asio::detached);
  ctx.poll();  // the receiver now waits
  ASSERT_FALSE(got);
  tx.send(5);
  // Still empty right after send: the waiter is resumed through its executor, not inside send, and
  // only the next poll runs it.
  EXPECT_FALSE(got);
  ctx.poll();
  EXPECT_EQ(got, 5);
}

TEST(Unbounded, AWaitingReceiverResumesOnItsOwnExecutor) {
  core::Runtime rt;
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  // Records, per item, whether the receiver resumed on a thread running ctx. The loop ends when
  // the worker drops the last sender.
  auto receiver = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> on_own;
    while (co_await rx.recv())
      on_own.push_back(ctx.get_executor().running_in_this_thread());
    co_return on_own;
  };
  // The sends and the last sender's going happen on a worker thread.
  asio::post(rt.workers(), [tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i)
      tx.send(i);
    auto gone = std::move(tx);
  });
  auto on_own = run(ctx, receiver());
  EXPECT_EQ(on_own, std::vector<bool>(100, true));
}

TEST(Unbounded, ACancelledReceiveLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  auto task = [&]() -> awaitable<std::optional<int>> {
    asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::seconds(0));
    // The || operator runs both waits and cancels the loser. Index 1 means the zero-second timer
    // finished first, while the queue was still empty.
    auto first = co_await (rx.recv() || now.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was cancelled
    tx.send(3);
    // The item sent after the cancellation must reach this receive, so the cancelled wait took
    // nothing.
    co_return co_await rx.recv();
  };
  EXPECT_EQ(run(ctx, task()), 3);
}

// --- one-shot ----------------------------------------------------------------------------------

TEST(Oneshot, DeliversTheValueOrTellsThatTheSenderWentWithoutOne) {
  asio::io_context ctx;
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("map"));
    auto got = run(ctx, rx.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "map");
    // A second recv on the same receiver after the value was taken yields no value.
    EXPECT_FALSE(run(ctx, rx.recv()));  // taken: nothing more comes
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(tx); }
    auto got = run(ctx, rx.recv());
    // With the sender gone unsent, recv completes with an error instead of a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "channel closed");
    EXPECT_EQ(core::chain_text(got.error()), "channel closed");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("nobody"));
  }
}

TEST(Oneshot, AWaitingReceiverLearnsOfTheSenderFromAnotherThread) {
  asio::io_context ctx;
  // Runs once with the other thread sending 9 and once with it only dropping its sender. In the
  // second case value_or maps the closed result to -1.
  for (bool sends : {true, false}) {
    auto [tx, rx] = oneshot<int>();
    std::thread other([tx = std::move(tx), sends]() mutable {
      if (sends)
        tx.send(9);
    });
    auto got = run(ctx, rx.recv());
    other.join();
    EXPECT_EQ(got.value_or(-1), sends ? 9 : -1);
  }
}

// --- watch -------------------------------------------------------------------------------------

TEST(Watch, ChangedWaitsForANewerValueAndCoalescesSends) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  // try_recv yields only a value this receiver has not seen yet.
  EXPECT_FALSE(rx.try_recv());  // the initial value counts as seen

  bool changed = false;
  asio::co_spawn(
      ctx, [&]() -> awaitable<void> { changed = co_await rx.changed(); }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(changed);
  // Two sends before the waiting task runs: it wakes once, and borrow shows only the latest value,
  // 3.
  tx.send(2);
  tx.send(3);
  ctx.run();
  EXPECT_TRUE(changed);
  EXPECT_EQ(rx.borrow(), 3);

  // Both sends were seen at once; the next change is the next send.
  EXPECT_FALSE(rx.try_recv());
  tx.send(4);
  EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Watch, EveryReceiverSeesEachChangeAndTheLastValueBeforeTheEnd) {
  asio::io_context ctx;
  auto [tx, rx] = watch<std::string>("a");
  // rx, copy and the subscribed receiver each keep their own record of what they have seen, so
  // each sees the change to "b" once before ending.
  auto copy = rx;
  auto late = tx.subscribe();
  tx.send("b");
  { auto gone = std::move(tx); }
  for (auto* r : {&rx, &copy, &late}) {
    EXPECT_FALSE(r->ended());
    EXPECT_TRUE(run(ctx, r->changed()));
    EXPECT_EQ(r->borrow(), "b");
    EXPECT_FALSE(run(ctx, r->changed()));
    EXPECT_TRUE(r->ended());
  }
}

// --- select ------------------------------------------------------------------------------------

TEST(Select, ChoosesBothSourcesAndTakesOnlyWhatItReturns) {
  asio::io_context ctx;
  constexpr int kItems = 1000;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  for (int i = 0; i < kItems; ++i) {
    tx_a.send(i);
    tx_b.send(i);
  }
  auto task = [&]() -> awaitable<std::pair<int, int>> {
    // Indexed by the select result's variant index: slot 1 counts items from rx_a, slot 2 from
    // rx_b, and slot 0 is unused. Each count is also the next value its source must deliver, which
    // checks per-source order.
    int next[3] = {0, 0, 0};
    for (int i = 0; i < kItems; ++i) {
      auto got = co_await select(rx_a, rx_b);
      EXPECT_FALSE(got.first_ended || got.second_ended);
      const auto source = got.value.index();
      EXPECT_EQ(source == 1 ? std::get<1>(got.value) : std::get<2>(got.value), next[source]++);
    }
    co_return std::pair{next[1], next[2]};
  };
  auto [from_a, from_b] = run(ctx, task());
  EXPECT_EQ(from_a + from_b, kItems);
  // A fair coin over 1000 calls lands below 350 on one side with odds of about 1e-21.
  EXPECT_GT(from_a, 350);
  EXPECT_GT(from_b, 350);
  // Nothing was taken that was not returned: each queue goes on with its next item.
  EXPECT_EQ(rx_a.try_recv(), from_a);
  EXPECT_EQ(rx_b.try_recv(), from_b);
}

TEST(Select, PassesOverAnEndedSourceAndReportsBothEnds) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = oneshot<std::string>();
  { auto gone = std::move(tx_a); }
  auto task = [&]() -> awaitable<void> {
    auto got = co_await select(rx_a, rx_b);  // waits on the one-shot alone
    EXPECT_EQ(got.value.index(), 2u);
    EXPECT_EQ(std::get<2>(got.value), "reply");
    EXPECT_TRUE(got.first_ended);
    EXPECT_FALSE(got.second_ended);
    // With the reply taken and rx_a ended, select returns at once with both ends set.
    got = co_await select(rx_a, rx_b);
    EXPECT_TRUE(got.both_ended());
    EXPECT_TRUE(got.first_ended && got.second_ended);
  };
  asio::co_spawn(ctx, task(), asio::detached);
  ctx.poll();
  tx_b.send("reply");
  ctx.run();
}

// Over a source whose end is an item, select returns that end once, while the other source stays
// silent and open, and passes over the source afterwards.
TEST(Select, TakesTheEndOfASourceAsAnItemOnce) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  // EndAsItem wraps rx_a so that its end arrives through select as an empty optional at index 1,
  // after the items 1 and 2.
  core::channel::EndAsItem events(rx_a);
  std::vector<std::optional<int>> taken;
  auto task = [&]() -> awaitable<void> {
    for (;;) {
      auto got = co_await select(events, rx_b);
      EXPECT_EQ(got.value.index(), 1u);
      taken.push_back(std::get<1>(got.value));
      if (!taken.back())
        break;
    }
    EXPECT_TRUE(events.ended());
    tx_b.send(7);
    auto got = co_await select(events, rx_b);
    EXPECT_EQ(got.value.index(), 2u);
    EXPECT_TRUE(got.first_ended);
  };
  asio::co_spawn(ctx, task(), asio::detached);
  ctx.poll();
  tx_a.send(1);
  tx_a.send(2);
  { auto gone = std::move(tx_a); }
  ctx.run();
  EXPECT_EQ(taken, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Select, WorksOverAWatchAndWakesOnEitherSource) {
  asio::io_context ctx;
  // The initial 0 counts as seen, so the watch yields nothing until tx_a sends 1.
  auto [tx_a, rx_a] = watch<int>(0);
  auto [tx_b, rx_b] = unbounded<int>();
  std::vector<std::size_t> sources;
  auto task = [&]() -> awaitable<void> {
    for (;;) {
      auto got = co_await select(rx_a, rx_b);
      if (got.both_ended())
        co_return;
      sources.push_back(got.value.index());
    }
  };
  asio::co_spawn(ctx, task(), asio::detached);
  ctx.poll();
  tx_a.send(1);
  ctx.poll();
  tx_b.send(2);
  ctx.poll();
  { auto gone = std::move(tx_a); }
  ctx.poll();
  { auto gone = std::move(tx_b); }
  ctx.run();
  EXPECT_EQ(sources, (std::vector<std::size_t>{1, 2}));
}

TEST(Select, LosesNoItemUnderProducersOnTheWorkerThreads) {
  // Four producers per source with 20000 items each make 80000 items per source.
  constexpr int kProducers = 4;  // per source
  constexpr int kItems = 20000;  // per producer
  core::Runtime rt;
  auto [tx_a, rx_a] = unbounded<std::pair<int, int>>();  // (producer, sequence)
  auto [tx_b, rx_b] = unbounded<std::pair<int, int>>();

  struct Totals {
    long long count[3] = {0, 0, 0};
    bool in_order = true;
  };
  std::promise<Totals> done;
  auto consumer = [&]() -> awaitable<void> {
    Totals totals;
    // One expected sequence number per producer: ids 0 to 3 send on rx_a, and ids 4 to 7 send on
    // rx_b.
    std::vector<int> next(2 * kProducers, 0);
    for (;;) {
      auto got = co_await select(rx_a, rx_b);
      if (got.both_ended())
        break;
      const auto source = got.value.index();
      auto [producer, sequence] = source == 1 ? std::get<1>(got.value) : std::get<2>(got.value);
      // Each producer's items must arrive in its own send order, however they interleave with the
      // other producers.
      totals.in_order &= sequence == next[producer]++;
      ++totals.count[source];
    }
    done.set_value(totals);
  };
  // The consumer runs on a strand. The promise hands its totals to the test thread, which blocks
  // on the future.
  asio::co_spawn(rt.make_strand(), consumer(), asio::detached);
  for (int p = 0; p < 2 * kProducers; ++p) {
    // Each producer holds its own sender copy, so a queue ends only after its four producers
    // finish and the originals below are dropped.
    auto tx = p < kProducers ? tx_a : tx_b;
    asio::co_spawn(
        rt.workers(),
        [](auto tx, int producer) -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            tx.send({producer, i});
            if (i % 64 == 0)
              co_await asio::post(asio::use_awaitable);  // let the others in
          }
        }(std::move(tx), p),
        asio::detached);
  }
  { auto gone = std::move(tx_a); }
  { auto gone = std::move(tx_b); }

  auto totals = done.get_future().get();
  EXPECT_EQ(totals.count[1], kProducers * kItems);
  EXPECT_EQ(totals.count[2], kProducers * kItems);
  EXPECT_TRUE(totals.in_order);
}

}  // namespace

// A runtime that goes while tasks wait destroys each task's pending receive first and its frame
// later; a queue must not ring a wait in between, whether its sender goes with another task of
// the same runtime or outlives the runtime. The tasks run on strands, as the cluster tasks do.
TEST(Select, ARuntimeGoingWhileATaskWaitsLeavesNoBellToRing) {
  for (const bool waiter_first : {true, false}) {
    // outliving_tx is dropped only after the runtime's scope closes. idle_tx never sends, so the
    // holder waits forever on idle_rx.
    auto [outliving_tx, outliving_rx] = unbounded<int>();
    auto [idle_tx, idle_rx] = unbounded<int>();
    {
      core::Runtime rt;
      // tx goes to the holder and rx to the waiter, so tx is dropped only when the runtime
      // destroys the holder's frame.
      auto [tx, rx] = unbounded<int>();
      // A task that holds a sender and waits on a queue of its own.
      auto holder = [](core::channel::UnboundedSender<int> tx,
                       core::channel::UnboundedReceiver<int> idle) -> awaitable<void> {
        co_await idle.recv();
        tx.send(1);
      };
      auto waiter = [](core::channel::UnboundedReceiver<int> a,
                       core::channel::UnboundedReceiver<int> b) -> awaitable<void> {
        co_await select(a, b);
      };
      if (waiter_first)
        asio::co_spawn(rt.make_strand(), waiter(std::move(rx), std::move(outliving_rx)),
                       asio::detached);
      asio::co_spawn(rt.make_strand(), holder(std::move(tx), std::move(idle_rx)), asio::detached);
      if (!waiter_first)
        asio::co_spawn(rt.make_strand(), waiter(std::move(rx), std::move(outliving_rx)),
                       asio::detached);
      // The sleep lets both tasks reach their waits before rt is destroyed. The test has no
      // expectations: it passes if the teardown and the later drop of outliving_tx finish without
      // crashing.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both tasks wait
    }
    { auto gone = std::move(outliving_tx); }
  }
}
