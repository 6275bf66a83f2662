/*
 * Defines the one error type the cluster runtime reports. ErrorAlternatives lists each case as its
 * own small struct. Error is both a core::Error, so it can give text, description, debug output
 * and a cause, and a core::SumType over those cases, so callers test a case with is<T>() or
 * compare index(). The first six cases wrap an error from the UDP layer or the node state. The
 * rest carry only the id, address, index or term that the message needs, or nothing.
 */
#pragma once
// The error of the cluster runtime: what the cluster task and its controller report.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"

namespace tarvo::cluster::internal {

struct ErrorAlternatives {
  using StateError = state::node::StateError;

  // The order of the alternatives fixes their variant indices: cause() relies on the six wrapping
  // cases coming first, and tests compare index() values.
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
    // The index of the log entry whose application failed, kept next to the state error.
    LogIndex lsn;
  };
  struct MissingPayload {
    // Identifies an entry by index and term.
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
};

class Error final : public core::Error, public core::SumType<Error, ErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  // The source of variants 0 to 5; nothing for the others.
  const core::Error* cause() const override;
  std::string description() const override;
  std::string debug() const override;
};

}  // namespace tarvo::cluster::internal
