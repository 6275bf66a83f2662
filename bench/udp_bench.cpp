// The multicast transport: the sender's cost and allocations per datagram, the receiver's decode
// and sort per datagram, and heartbeat throughput from a sender to a receiver through one group
// on lo, all on the calling thread. The throughput benchmark runs in a private network namespace
// and is skipped without root.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/binary.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counting replacements. Out of line, so that the compiler does not see the free() of a pointer
// from operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace asio = boost::asio;
using tarvo::LogIndex;
using tarvo::Node;
using tarvo::NodeId;
using tarvo::NodeSet;
using tarvo::Term;
using tarvo::rpc::Rpc;
using tarvo::udp::receiver::DecodedBatch;
using tarvo::udp::receiver::UdpReceiver;
using tarvo::udp::receiver::UdpReceiverEvent;
using tarvo::udp::sender::BatchSink;
using tarvo::udp::sender::UdpSender;

constexpr std::size_t kSlots = 256;
constexpr std::size_t kSlotSize = 16384;

const Node kStatus{.id = NodeId{1},
                   .commit_index = LogIndex{1000},
                   .applied_index = LogIndex{1000},
                   .minimum_index = LogIndex{900},
                   .leader = NodeId{1},
                   .missing = NodeSet{NodeId{4}}};

// Takes every datagram at once.
class NullSink final : public BatchSink {
 public:
  asio::awaitable<boost::system::error_code> writable() override {
    co_return boost::system::error_code{};
  }
  std::expected<std::size_t, core::OsError> send(std::span<mmsghdr> batch, int) override {
    benchmark::DoNotOptimize(batch.data());
    return batch.size();
  }
};

// Pushes and one flush of 256 heartbeats, without a socket: the sender's own cost.
void BM_SenderPushAndFlush(benchmark::State& state) {
  UdpSender sender(kSlots, kSlotSize,
                   asio::ip::udp::endpoint(asio::ip::make_address("239.0.0.0"), 9999));
  NullSink sink;
  asio::io_context ctx;
  std::size_t push_allocations = 0;
  std::size_t flush_allocations = 0;
  std::uint32_t term = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load();
    for (std::size_t i = 0; i < kSlots; ++i)
      benchmark::DoNotOptimize(sender.push(Rpc::Heartbeat{Term{++term}}));
    const std::size_t pushed = allocations.load();
    asio::co_spawn(ctx, sender.flush(kStatus, sink, 0), asio::detached);
    ctx.restart();
    ctx.run();
    push_allocations += pushed - before;
    flush_allocations += allocations.load() - pushed;
  }
  const auto datagrams = static_cast<double>(state.iterations() * kSlots);
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
  state.counters["push_allocs_per_datagram"] = static_cast<double>(push_allocations) / datagrams;
  state.counters["allocs_per_flush"] =
      static_cast<double>(flush_allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SenderPushAndFlush);

// One receive pass's decoding and sort: 256 heartbeats and replies of 16 senders, shuffled.
void BM_ReceiverDecodeAndSort(benchmark::State& state) {
  std::vector<std::string> datagrams;
  std::vector<core::IpAddress> sources;
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    Node sender = kStatus;
    sender.id = NodeId{1 + i % 16};
    const Rpc rpc = i % 2 == 0 ? Rpc(Rpc::Heartbeat{Term{7}})
                               : Rpc(Rpc::AppendEntryReply{Term{7}, true, LogIndex{i}});
    datagrams.push_back(core::binary::encode_to_string(sender) +
                        core::binary::encode_to_string(rpc));
    sources.push_back(core::IpAddress({10, 0, 0, static_cast<std::uint8_t>(1 + i % 16)}));
  }
  std::ranges::shuffle(datagrams, std::mt19937(7));

  DecodedBatch batch(kSlots);
  for (auto _ : state) {
    batch.clear();
    for (std::size_t i = 0; i < kSlots; ++i)
      batch.add({reinterpret_cast<const std::uint8_t*>(datagrams[i].data()), datagrams[i].size()},
                sources[i]);
    batch.finish();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSlots));
}
BENCHMARK(BM_ReceiverDecodeAndSort);

// A sender and a receiver in one group on lo, both driven by the calling thread.
class GroupOnLo {
 public:
  // Why it cannot run here, or nothing.
  std::optional<std::string> open() {
    if (auto unavailable = tarvo::udp::testing::isolate_network())
      return "skipped: " + *unavailable;
    tarvo::udp::config::Config config;
    config.socket = tarvo::udp::testing::loopback_group("239.7.7.7:9977");
    config.socket.recv_buffer_size = 4 << 20;  // a whole batch, with the kernel's overhead
    auto transport = tarvo::udp::socket::init(config, ctx_.get_executor());
    if (!transport)
      return core::chain_text(transport.error());
    transport_.emplace(std::move(*transport));
    auto [events_tx, events] = core::channel::unbounded<UdpReceiverEvent>();
    events_.emplace(std::move(events));
    UdpReceiver::run(std::move(transport_->receiver), std::move(events_tx),
                     core::Duration::seconds(3600));
    return std::nullopt;
  }

  // Queues and flushes one batch of heartbeats.
  bool send_batch() {
    for (std::size_t i = 0; i < kSlots; ++i)
      (void)transport_->sender.push(Rpc::Heartbeat{Term{++term_}});
    bool sent = false;
    run([&]() -> asio::awaitable<void> {
      sent = (co_await transport_->sender.flush(kStatus, transport_->socket, 0)).has_value();
    });
    return sent;
  }

  // Takes delivered events until they hold one batch; false when datagrams were lost.
  bool receive_batch() {
    std::size_t received = 0;
    run([&]() -> asio::awaitable<void> {
      while (received < kSlots)
        received += (*co_await events_->recv()).messages.size();
    });
    return received == kSlots;
  }

 private:
  // Runs `task` to its end, for at most a generous bound.
  template <class F>
  void run(F task) {
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          co_await task();
          ctx_.stop();
        },
        asio::detached);
    ctx_.run_for(std::chrono::seconds(10));
    ctx_.restart();
  }

  asio::io_context ctx_;
  std::optional<tarvo::udp::socket::Transport> transport_;
  std::optional<core::channel::UnboundedReceiver<UdpReceiverEvent>> events_;
  std::uint32_t term_ = 0;
};

// Batches of 256 heartbeats from the sender to the receiver, both timed.
void BM_SenderToReceiver(benchmark::State& state) {
  GroupOnLo group;
  if (auto unavailable = group.open()) {
    state.SkipWithError(unavailable->c_str());
    return;
  }
  for (auto _ : state) {
    if (!group.send_batch() || !group.receive_batch()) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSlots));
}
BENCHMARK(BM_SenderToReceiver)->UseRealTime();

// The receiving side alone: recvmmsg, decode, sort and delivery of batches of 256 heartbeats.
void BM_ReceiverThroughput(benchmark::State& state) {
  GroupOnLo group;
  if (auto unavailable = group.open()) {
    state.SkipWithError(unavailable->c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool sent = group.send_batch();
    state.ResumeTiming();
    if (!sent || !group.receive_batch()) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSlots));
}
BENCHMARK(BM_ReceiverThroughput)->UseRealTime();

}  // namespace
