#pragma once
// The commands that the controller sends to the cluster task, with their answer channels, and the
// answer records.
//
// A write command (AddNode, ZebReady, ZebDown, RemoveNode, SetLeader, LeaderReady, UpdateConfig)
// carries two one-shot channels: `reply`, answered when the entry was appended (or refused), and
// `commit`, answered once the entry was applied: its current term when the entry at its index is
// still the one appended, nothing when another leader's entry replaced it.
//
// JSON of NewNode and ClusterInfo: one object with the keys in field order ("node-id", "term",
// "applied-index", "logs", "map", "config"); read with every key required, unlisted keys skipped,
// or from an array of the values in field order.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/fields.hpp"
#include "core/ip.hpp"
#include "core/json.hpp"
#include "core/sum_type.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/log_buffer.hpp"

namespace tarvo::cluster::commands {

using internal::Error;
using state::log_buffer::Log;

// Where an appended entry sits.
struct LogId {
  LogIndex index;
  Term term;
  bool operator==(const LogId&) const = default;
};

// The answer to an accepted AddNode: what the new node starts from.
struct NewNode {
  NodeId node_id;
  Term term;                    // of the AddNode entry
  LogIndex applied_index;       // the AddNode entry's index
  std::vector<Log> logs;        // the leader's log buffer, the AddNode entry last
  cluster_map::ClusterMap map;  // before the AddNode entry was applied
  state::config::Config config;
  bool operator==(const NewNode&) const = default;
  static constexpr core::fields::Forms kForms{"struct NewNode", core::tree::Unknown::Skip};
  static constexpr auto fields() {
    return std::tuple{core::field("node_id", "node-id", &NewNode::node_id),
                      core::field("term", &NewNode::term),
                      core::field("applied_index", "applied-index", &NewNode::applied_index),
                      core::field("logs", &NewNode::logs),
                      core::field("map", &NewNode::map),
                      core::field("config", &NewNode::config)};
  }
};

struct ClusterInfo {
  Term term;
  LogIndex applied_index;
  std::vector<Log> logs;
  state::config::Config config;
  bool operator==(const ClusterInfo&) const = default;
  static constexpr core::fields::Forms kForms{"struct ClusterInfo", core::tree::Unknown::Skip};
  static constexpr auto fields() {
    return std::tuple{core::field("term", &ClusterInfo::term),
                      core::field("applied_index", "applied-index", &ClusterInfo::applied_index),
                      core::field("logs", &ClusterInfo::logs),
                      core::field("config", &ClusterInfo::config)};
  }
};

template <class T>
using Reply = core::channel::OneshotSender<std::expected<T, Error>>;
template <class T>
using ReplyReceiver = core::channel::OneshotReceiver<std::expected<T, Error>>;
// The current term when the entry was applied unchanged; nothing when it was replaced.
using CommitReply = core::channel::OneshotSender<std::optional<Term>>;
using CommitReceiver = core::channel::OneshotReceiver<std::optional<Term>>;

// The kinds of command.
struct CommandAlternatives {
  struct Stop {};
  struct AddNode {
    core::IpAddress ip;
    NodeRole role;
    Reply<NewNode> reply;
    CommitReply commit;
  };
  struct ZebReady {
    NodeId id;
    std::uint16_t db_port;
    std::uint16_t api_port;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct ZebDown {
    NodeId id;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct RemoveNode {
    NodeId id;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct SetLeader {
    NodeId id;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct LeaderReady {
    NodeId id;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct GetConfig {
    Reply<state::config::Config> reply;
  };
  struct UpdateConfig {
    state::config::Config config;
    Reply<LogId> reply;
    CommitReply commit;
  };
  struct UpdateZebProb {
    NodeSet missing_zeb;
  };
  struct GetMap {
    Reply<std::pair<NodeId, cluster_map::ClusterMap>> reply;
  };
  struct GetClusterInfo {
    Reply<ClusterInfo> reply;
  };

  using Variant = std::variant<Stop, AddNode, ZebReady, ZebDown, RemoveNode, SetLeader, LeaderReady,
                               GetConfig, UpdateConfig, UpdateZebProb, GetMap, GetClusterInfo>;
};

class Command : public core::SumType<Command, CommandAlternatives> {
 public:
  using SumType::SumType;

  // While a leader change is pending: answers AddNode, ZebReady, RemoveNode, SetLeader and
  // UpdateConfig with TryLater (and a failed commit) and consumes them; hands every other
  // command back.
  std::optional<Command> fail_if_write() &&;
};

}  // namespace tarvo::cluster::commands

// "NewNode { node_id: NodeId(9), term: Term(2), ... }", for log lines.
template <>
struct fmt::formatter<tarvo::cluster::commands::NewNode> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::cluster::commands::NewNode& node,
                                       fmt::format_context& ctx) const;
};
