// One delivery of the protocol state machine in a steady cluster: the received batch (one
// heartbeat from every member) through handle_rpc, then handle_timer. Reports the heap
// allocations per round beside the time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the free() of a pointer
// that came from this operator new for a mismatch; here it is the matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using tarvo::LogIndex;
using tarvo::Node;
using tarvo::NodeId;
using tarvo::Term;
using tarvo::rpc::Message;
using tarvo::rpc::Rpc;
using tarvo::state::Time;
using tarvo::state::node::Events;
using tarvo::state::node::NodeState;

constexpr NodeId kLeader{1};

// Node `id` of a cluster of `size` voters led by node 1 in term 1.
NodeState steady_member(NodeId id, std::uint64_t size, Time now) {
  auto state = NodeState::create(tarvo::state::config::Config{}, id, now, Term{1}, LogIndex{},
                                 tarvo::state::log_buffer::LogBuffer{});
  for (std::uint64_t member = 1; member <= size; ++member)
    state.add_member(now, NodeId{member}, true);
  if (!state.set_leader(now, kLeader))
    std::abort();
  return state;
}

// A heartbeat from every member, sorted by sender, as the receiver delivers it.
std::vector<Message> heartbeats(std::uint64_t size) {
  std::vector<Message> batch;
  for (std::uint64_t member = 1; member <= size; ++member) {
    batch.push_back(Message{.node = Node{.id = NodeId{member}, .leader = kLeader},
                            .rpc = Rpc::Heartbeat{Term{1}}});
  }
  return batch;
}

void round(benchmark::State& bench, NodeId id) {
  const auto size = static_cast<std::uint64_t>(bench.range(0));
  Time now{std::chrono::seconds(1'000'000)};
  NodeState state = steady_member(id, size, now);
  const std::vector<Message> batch = heartbeats(size);
  std::vector<Rpc> outgoing;
  outgoing.reserve(64);
  Events events;

  const std::uint64_t before = allocations.load();
  for (auto _ : bench) {
    now += std::chrono::milliseconds(100);
    tarvo::state::node::TestPeer(state).handle_rpc(now, batch, outgoing, events);
    tarvo::state::node::TestPeer(state).handle_timer(now, outgoing, events);
    benchmark::DoNotOptimize(outgoing.data());
    outgoing.clear();
    events.clear();
  }
  bench.counters["allocs/round"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(bench.iterations()));
  if (state.leader_id() != kLeader || state.term() != Term{1})
    bench.SkipWithError("the cluster did not stay steady");
}

void BM_FollowerRound(benchmark::State& bench) {
  round(bench, NodeId{2});
}
void BM_LeaderRound(benchmark::State& bench) {
  round(bench, kLeader);
}

// How a round grows with the cluster, up to 100 members.
BENCHMARK(BM_FollowerRound)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Arg(100);
BENCHMARK(BM_LeaderRound)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Arg(100);

}  // namespace
