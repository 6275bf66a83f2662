#pragma once
// The error of the cluster runtime: what the cluster task and its controller report.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "tarvo/base.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"

namespace tarvo::cluster::internal {

class Error final : public core::Error {
 public:
  using StateError = state::node::StateError;

  struct UdpConfig {
    udp::socket::ConfigError source;
  };
  struct UdpSend {
    udp::sender::UdpSenderError source;
  };
  struct UdpReceive {
    udp::receiver::UdpReceiverError source;
  };
  struct UpdateAppliedIndex {
    StateError source;
  };
  struct PushLog {
    StateError source;
  };
  struct ApplyLog {
    StateError source;
    LogIndex lsn;
  };
  struct MissingPayload {
    LogIndex index;
    Term term;
  };
  struct NotLeader {};
  struct NodeNotFound {
    NodeId id;
  };
  struct NodeAlreadyInCluster {
    NodeId id;
  };
  struct NodeIpAlreadyInCluster {
    core::IpAddress ip;
  };
  struct CannotRemoveSelf {};
  struct CannotDownSelf {};
  struct ZebExpected {};
  struct NodeIsNotZebReady {
    NodeId id;
  };
  struct AlreadyLeader {};
  struct CannotSetLeaderToMissingNode {};
  struct NodeStopped {};
  struct TryLater {};

  using Variant = std::variant<UdpConfig, UdpSend, UdpReceive, UpdateAppliedIndex, PushLog,
                               ApplyLog, MissingPayload, NotLeader, NodeNotFound,
                               NodeAlreadyInCluster, NodeIpAlreadyInCluster, CannotRemoveSelf,
                               CannotDownSelf, ZebExpected, NodeIsNotZebReady, AlreadyLeader,
                               CannotSetLeaderToMissingNode, NodeStopped, TryLater>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, Error>)Error(V&& v)
      : variant_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return variant_; }
  std::size_t index() const { return variant_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }

  std::string text() const override;
  // The source of variants 0 to 5; nothing for the others.
  const core::Error* cause() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Variant variant_;
};

}  // namespace tarvo::cluster::internal
