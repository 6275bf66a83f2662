#pragma once
// The changes that the cluster task publishes. The run loop copies each event to the HTTP API's
// event queue, to the health check and to its own copy of the cluster map.
//
// Forms:
//   text   "node started", "added zeb node@3 10.0.0.3", "zeb@3 id down", ... (the protocol-message
//          stream)
//   JSON   the payload alone, without a tag: null, the NodeAddress object, a number, the Log
//          object, [3,7], [2,5] (the event stream)
//   stream name  "start-node", "add-node", ... (the frame name in both streams)
//   debug  NodeStarted, NodeAdded(NodeAddress { ... }), LeaderElected(NodeId(3), Term(7)), ...

#include <fmt/format.h>

#include <string_view>
#include <tuple>
#include <variant>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/logs.hpp"

namespace tarvo::cluster::events {

// The kinds of change.
struct EventAlternatives {
  // This node's own database became ready and the node runs.
  struct NodeStarted {
    bool operator==(const NodeStarted&) const = default;
    static constexpr auto fields() { return std::tuple{}; }
  };
  // This node stopped or was removed from the cluster.
  struct NodeStopped {
    bool operator==(const NodeStopped&) const = default;
    static constexpr auto fields() { return std::tuple{}; }
  };
  // The map entry as it was just created: no ports yet.
  struct NodeAdded {
    NodeAddress address;
    bool operator==(const NodeAdded&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("address", &NodeAdded::address)};
    }
  };
  // The map entry after both ports were set.
  struct ZebReady {
    NodeAddress address;
    bool operator==(const ZebReady&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("address", &ZebReady::address)};
    }
  };
  // The map entry after both ports were cleared.
  struct ZebDown {
    NodeAddress address;
    bool operator==(const ZebDown&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("address", &ZebDown::address)}; }
  };
  struct NodeRemoved {
    NodeId id;
    bool operator==(const NodeRemoved&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("id", &NodeRemoved::id)}; }
  };
  // A write's entry was appended on the leader; prev_log_term is always 0 here.
  struct NewLog {
    logs::Log log;
    bool operator==(const NewLog&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("log", &NewLog::log)}; }
  };
  struct ElectionStarted {
    Term term;
    bool operator==(const ElectionStarted&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("term", &ElectionStarted::term)};
    }
  };
  struct LeaderElected {
    NodeId id;
    Term term;
    bool operator==(const LeaderElected&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("id", &LeaderElected::id),
                        core::field("term", &LeaderElected::term)};
    }
  };
  struct LeaderReady {
    NodeId id;
    bool operator==(const LeaderReady&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("id", &LeaderReady::id)}; }
  };
  // Never published with an empty set.
  struct NodesMissed {
    NodeSet set;
    bool operator==(const NodesMissed&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("set", &NodesMissed::set)}; }
  };
  // Never published with an empty set.
  struct NodesFound {
    NodeSet set;
    bool operator==(const NodesFound&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("set", &NodesFound::set)}; }
  };

  using Variant =
      std::variant<NodeStarted, NodeStopped, NodeAdded, ZebReady, ZebDown, NodeRemoved, NewLog,
                   ElectionStarted, LeaderElected, LeaderReady, NodesMissed, NodesFound>;
};

class Event : public core::SumType<Event, EventAlternatives> {
 public:
  using SumType::SumType;

  // The frame name in the event streams: "start-node", "add-node", ...
  std::string_view stream_name() const;
};

}  // namespace tarvo::cluster::events

template <>
struct fmt::formatter<tarvo::cluster::events::Event> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::cluster::events::Event& event,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::json::Write<tarvo::cluster::events::Event> {
  static void to(Writer& w, const tarvo::cluster::events::Event& event);
};
