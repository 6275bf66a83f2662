// Encoding and decoding of protocol datagrams as the sender and receiver do it: the status record
// into the header buffer, the Rpc into its slot, and the received bytes back into a Message.
// The "allocs/encode" counter must stay 0.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "tarvo/rpc.hpp"

// g++ 12 takes the free() in the replaced operator delete for a mismatch with the built-in new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using tarvo::rpc::Rpc;

constexpr std::size_t kSlot = 1500;

tarvo::Node status() {
  tarvo::Node node;
  node.id = tarvo::NodeId{2};
  node.commit_index = tarvo::LogIndex{1042};
  node.applied_index = tarvo::LogIndex{1042};
  node.minimum_index = tarvo::LogIndex{20};
  node.leader = tarvo::NodeId{1};
  node.missing = tarvo::NodeSet{tarvo::NodeId{4}, tarvo::NodeId{7}};
  node.missing_zeb = tarvo::NodeSet{tarvo::NodeId{5}};
  return node;
}

Rpc heartbeat() {
  return Rpc::Heartbeat{tarvo::Term{12}};
}

Rpc update_configuration() {
  tarvo::state::config::Config config;
  config.heartbeat_interval = core::Duration::millis(250);
  config.node_timeout = core::Duration(1, 500'000'000);
  return Rpc::AppendEntry{
      tarvo::Term{12},
      tarvo::rpc::AppendEntry{tarvo::LogIndex{1042}, tarvo::Term{12}, tarvo::Term{12},
                              tarvo::logs::ClusterLog::UpdateConfiguration{config}}};
}

// The sender's work for one datagram: the header (once per flush, here once per datagram, the
// worst case) and the payload slot. Returns the datagram's length.
std::size_t encode(const tarvo::Node& node, const Rpc& rpc,
                   std::array<std::uint8_t, 2 * kSlot>& out) {
  auto header = tarvo::rpc::encode_header(node, std::span(out).first(kSlot));
  auto payload = tarvo::rpc::encode_rpc(rpc, std::span(out).subspan(header.value(), kSlot));
  return header.value() + payload.value();
}

void report_allocations(benchmark::State& state, std::uint64_t before, std::uint64_t encodes) {
  state.counters["allocs/encode"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(encodes);
}

void BM_Encode(benchmark::State& state, Rpc rpc) {
  const tarvo::Node node = status();
  std::array<std::uint8_t, 2 * kSlot> out{};
  const std::uint64_t before = allocations.load();
  std::uint64_t encodes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode(node, rpc, out));
    benchmark::ClobberMemory();
    ++encodes;
  }
  report_allocations(state, before, encodes);
}

void BM_Decode(benchmark::State& state, Rpc rpc) {
  std::array<std::uint8_t, 2 * kSlot> wire{};
  const std::size_t length = encode(status(), rpc, wire);
  for (auto _ : state) {
    auto decoded = tarvo::rpc::decode_datagram(std::span(wire).first(length));
    if (!decoded)
      state.SkipWithError("datagram does not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

// Encode and decode of one datagram: the figure the 150 ns target applies to for heartbeats.
void BM_EncodeDecode(benchmark::State& state, Rpc rpc) {
  const tarvo::Node node = status();
  std::array<std::uint8_t, 2 * kSlot> wire{};
  for (auto _ : state) {
    const std::size_t length = encode(node, rpc, wire);
    auto decoded = tarvo::rpc::decode_datagram(std::span(wire).first(length));
    if (!decoded)
      state.SkipWithError("datagram does not decode");
    benchmark::DoNotOptimize(decoded);
  }
}

BENCHMARK_CAPTURE(BM_Encode, heartbeat, heartbeat());
BENCHMARK_CAPTURE(BM_Decode, heartbeat, heartbeat());
BENCHMARK_CAPTURE(BM_EncodeDecode, heartbeat, heartbeat());
BENCHMARK_CAPTURE(BM_Encode, update_configuration, update_configuration());
BENCHMARK_CAPTURE(BM_Decode, update_configuration, update_configuration());
BENCHMARK_CAPTURE(BM_EncodeDecode, update_configuration, update_configuration());

}  // namespace
