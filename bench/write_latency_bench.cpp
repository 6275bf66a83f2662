// Write to commit answer through ClusterCtl on a three-node cluster over loopback multicast, in a
// network namespace of its own: 100 writes one after another, each waiting for its answer, with
// quorum replication off (the defaults: the leader's own copy commits) and on (a majority). The
// counters give the median and the worst answer time in milliseconds. Needs root for the
// namespace; without it the benchmark reports an error and measures nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "tarvo/cluster/cluster.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::NodeId;
using tarvo::cluster::ClusterHandles;
using tarvo::cluster::events::Event;

constexpr auto kBound = 30s;
constexpr std::string_view kGroup = "239.1.7.1:9931";
constexpr int kWrites = 100;

tarvo::config::NodeConfig node_config(std::uint8_t last) {
  tarvo::config::NodeConfig node;
  node.ip = core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
  node.udp.socket = tarvo::udp::testing::loopback_group(kGroup);
  return node;
}

template <class T>
std::optional<T> await(core::Runtime& rt, boost::asio::awaitable<T> call) {
  auto result = boost::asio::co_spawn(rt.workers(), std::move(call), boost::asio::use_future);
  if (result.wait_for(kBound) != std::future_status::ready)
    return std::nullopt;
  return result.get();
}

// Waits until `handles` publishes an event of kind V.
template <class V>
bool wait_for(ClusterHandles& handles) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until && !handles.events.ended()) {
    while (auto event = handles.events.try_recv())
      if (event->get_if<V>() != nullptr)
        return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A node joining the cluster of `leader` as a ready database node.
std::optional<ClusterHandles> join(core::Runtime& rt, ClusterHandles& leader, std::uint8_t last) {
  auto added = await(rt, leader.ctl.add_node(node_config(last).ip, tarvo::NodeRole::ZEB));
  if (!added || !*added)
    return std::nullopt;
  auto map = await(rt, leader.ctl.get_map());
  if (!map || !*map)
    return std::nullopt;
  (*added)->map = std::move((*map)->second);
  ClusterHandles node = tarvo::cluster::run_listener_node(rt, **added, node_config(last));
  auto ready = await(rt, leader.ctl.zeb_ready((*added)->node_id, 5432, 8080));
  if (!ready || !*ready || !wait_for<Event::NodeStarted>(node))
    return std::nullopt;
  return node;
}

void stop(ClusterHandles& node) {
  node.ctl = tarvo::cluster::controller::ClusterCtl(
      core::channel::unbounded<tarvo::cluster::commands::Command>().first);
  wait_for<Event::NodeStopped>(node);
}

void BM_WriteToCommitAnswer(benchmark::State& state) {
  if (auto unavailable = tarvo::udp::testing::isolate_network()) {
    state.SkipWithError(unavailable->c_str());
    return;
  }
  for (auto _ : state) {
    core::Runtime rt;
    tarvo::config::Config founding{tarvo::state::config::Config{}, node_config(1)};
    founding.cluster.quorum_replication = state.range(0) != 0;
    ClusterHandles leader = tarvo::cluster::run_leader_node(rt, founding, 5432, 8080);
    auto second = join(rt, leader, 2);
    auto third = join(rt, leader, 3);
    if (!second || !third) {
      state.SkipWithError("the cluster did not form");
      return;
    }
    std::vector<double> ms;
    for (int i = 0; i < kWrites; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto written = await(rt, leader.ctl.leader_ready(NodeId{1}));
      if (!written || !*written) {
        state.SkipWithError("a write failed");
        return;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::ranges::sort(ms);
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
    state.counters["writes"] = static_cast<double>(ms.size());
    for (ClusterHandles* node : {&*third, &*second, &leader})
      stop(*node);
  }
}
BENCHMARK(BM_WriteToCommitAnswer)
    ->ArgName("quorum")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
