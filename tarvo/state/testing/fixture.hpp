#pragma once
// Builders for the state machine's tests: times, members, messages, a log context that keeps the
// announcements and a small lossless multicast bus.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarvo/node.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace tarvo::state::fixture {

using rpc::Message;
using rpc::Rpc;

// `ms` milliseconds after the epoch; the tests start their clocks well after 0.
inline Time at(std::int64_t ms) {
  return Time{std::chrono::milliseconds(ms)};
}
inline Time seconds(std::int64_t s) {
  return at(s * 1000);
}

inline Node header(NodeId id, NodeId leader = {}, LogIndex commit = {}) {
  return Node{.id = id, .commit_index = commit, .applied_index = commit, .leader = leader};
}

inline Message from(NodeId id, Rpc rpc, NodeId leader = {}) {
  return Message{.node = header(id, leader), .rpc = std::move(rpc)};
}

// A log context that keeps the "leader resign!" lines for the test to read back; the records go
// to the logger as the daemon's do.
class Announcements final : public LogContext {
 public:
  Announcements() = default;
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  void announce(std::string_view line) const override { text_.append(line); }
  const std::string& text() const { return text_; }

 private:
  mutable std::string text_;
};

// The state of voter `id` in a cluster whose other members are `voters` (voters) and
// `listeners`, all last seen at `now`, following `leader` (0: none) in `term`.
inline node::NodeState member(NodeId id, std::initializer_list<std::uint64_t> voters,
                              std::initializer_list<std::uint64_t> listeners, NodeId leader,
                              Time now, const LogContext& log, Term term = Term{1}) {
  auto state = node::NodeState::create(config::Config{}, id, now, term, LogIndex{},
                                       log_buffer::LogBuffer{}, log);
  for (auto v : voters)
    state.add_member(now, NodeId{v}, true);
  for (auto l : listeners)
    state.add_member(now, NodeId{l}, false);
  state.add_member(now, id, true);
  if (leader != NodeId{})
    (void)state.set_leader(now, leader);
  return state;
}

// The messages of one call, in order.
struct Output {
  std::vector<Rpc> rpcs;
  node::Events events;
};

inline Output receive(node::NodeState& state, Time now, std::vector<Message> batch) {
  Output out;
  node::TestPeer(state).handle_rpc(now, batch, out.rpcs, out.events);
  return out;
}

inline Output tick(node::NodeState& state, Time now) {
  Output out;
  node::TestPeer(state).handle_timer(now, out.rpcs, out.events);
  return out;
}

// A runtime with no part of its own in a step.
struct NothingToApply final : node::Runtime {
  bool received(Time) override { return true; }
  void apply(Time, const log_buffer::Log&,
             const std::expected<node::Applied, node::StateError>&) override {}
};

// Several nodes on one lossless multicast group: every message sent in a round reaches every
// other node that is not silent in the next round, in one batch sorted by sender.
class Bus {
 public:
  std::vector<node::NodeState> nodes;

  // One step on every node that is not silent, as the cluster task runs it, with nothing of its
  // own to apply.
  void round(Time now, std::initializer_list<std::uint64_t> silent = {}) {
    std::vector<Message> batch = std::move(in_flight_);
    in_flight_.clear();
    std::ranges::stable_sort(batch, {}, [](const Message& m) { return m.node.id; });
    for (auto& state : nodes) {
      if (std::ranges::find(silent, state.id().value) != silent.end())
        continue;
      state.step(now, {.batch = batch, .hold = std::nullopt}, runtime_, ready_);
      const Node status = state.status();
      for (auto& rpc : ready_.messages)
        in_flight_.push_back(
            Message{.node = status, .rpc = std::move(rpc), .last_term = state.last_term()});
    }
  }

  node::NodeState& get(std::uint64_t id) {
    return *std::ranges::find(nodes, NodeId{id}, &node::NodeState::id);
  }

 private:
  NothingToApply runtime_;
  node::Ready ready_;
  std::vector<Message> in_flight_;
};

}  // namespace tarvo::state::fixture
