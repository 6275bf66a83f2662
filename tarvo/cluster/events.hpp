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
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/logs.hpp"

namespace tarvo::cluster::events {

class Event {
 public:
  // This node's own database became ready and the node runs.
  struct NodeStarted {
    bool operator==(const NodeStarted&) const = default;
  };
  // This node stopped or was removed from the cluster.
  struct NodeStopped {
    bool operator==(const NodeStopped&) const = default;
  };
  // The map entry as it was just created: no ports yet.
  struct NodeAdded {
    NodeAddress address;
    bool operator==(const NodeAdded&) const = default;
  };
  // The map entry after both ports were set.
  struct ZebReady {
    NodeAddress address;
    bool operator==(const ZebReady&) const = default;
  };
  // The map entry after both ports were cleared.
  struct ZebDown {
    NodeAddress address;
    bool operator==(const ZebDown&) const = default;
  };
  struct NodeRemoved {
    NodeId id;
    bool operator==(const NodeRemoved&) const = default;
  };
  // A write's entry was appended on the leader; prev_log_term is always 0 here.
  struct NewLog {
    logs::Log log;
    bool operator==(const NewLog&) const = default;
  };
  struct ElectionStarted {
    Term term;
    bool operator==(const ElectionStarted&) const = default;
  };
  struct LeaderElected {
    NodeId id;
    Term term;
    bool operator==(const LeaderElected&) const = default;
  };
  struct LeaderReady {
    NodeId id;
    bool operator==(const LeaderReady&) const = default;
  };
  // Never published with an empty set.
  struct NodesMissed {
    NodeSet set;
    bool operator==(const NodesMissed&) const = default;
  };
  // Never published with an empty set.
  struct NodesFound {
    NodeSet set;
    bool operator==(const NodesFound&) const = default;
  };

  using Variant =
      std::variant<NodeStarted, NodeStopped, NodeAdded, ZebReady, ZebDown, NodeRemoved, NewLog,
                   ElectionStarted, LeaderElected, LeaderReady, NodesMissed, NodesFound>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, Event>)Event(V&& v)
      : variant_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return variant_; }
  std::size_t index() const { return variant_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), variant_);
  }

  // The frame name in the event streams: "start-node", "add-node", ...
  std::string_view stream_name() const;

  bool operator==(const Event&) const = default;

 private:
  Variant variant_;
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
