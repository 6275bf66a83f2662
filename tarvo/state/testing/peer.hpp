#pragma once
// The node state's private parts for the tests and the benchmark: the parts of a step one at a
// time, and the table, the buffer and the listener flag to set up directly.
//
//   TestPeer(state).handle_timer(now, outgoing, events);

#include <utility>

#include "tarvo/state/node.hpp"

namespace tarvo::state::node {

class TestPeer {
 public:
  explicit TestPeer(NodeState& state) : state_(state) {}

  template <class... A>
  void handle_rpc(A&&... a) {
    state_.handle_rpc(std::forward<A>(a)...);
  }
  template <class... A>
  void handle_timer(A&&... a) {
    state_.handle_timer(std::forward<A>(a)...);
  }
  ApplyRange compact_and_find_range(std::optional<HoldBack> hold) {
    return state_.compact_and_find_range(hold);
  }
  template <class... A>
  std::expected<Applied, StateError> apply_entry(A&&... a) {
    return state_.apply_entry(std::forward<A>(a)...);
  }
  void advance_applied(std::uint64_t count) { state_.advance_applied(count); }
  void compact_logs(LogIndex replicate_from) { state_.compact_logs(replicate_from); }
  template <class... A>
  std::optional<rpc::Rpc> rpc(A&&... a) {
    return state_.rpc(std::forward<A>(a)...);
  }
  template <class... A>
  void process_rpc(A&&... a) {
    state_.process_rpc(std::forward<A>(a)...);
  }

  cluster::ClusterState& testing_cluster() { return state_.testing_cluster(); }
  log_buffer::LogBuffer& testing_logs() { return state_.testing_logs(); }
  void set_listener(bool listener) { state_.set_listener(listener); }

 private:
  NodeState& state_;
};

}  // namespace tarvo::state::node
