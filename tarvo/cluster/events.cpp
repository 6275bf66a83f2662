/*
 * Gives each cluster Event its plain text, debug and JSON forms and its stream name, and applies
 * events to a ClusterMap. visit dispatches on the held alternative, so each form picks the
 * overload for the concrete type. Stream names are looked up by the variant's index. In the map
 * rule, three overloads rewrite a node entry, one removes a node, and two change the leader. A
 * template catch-all lets the other alternatives pass through untouched.
 */
#include "tarvo/cluster/events.hpp"

#include <iterator>

#include "tarvo/cluster_map.hpp"

namespace tarvo::cluster::events {
namespace {

using Out = fmt::format_context::iterator;

// The order must follow Event::Variant, since stream_name indexes this array by variant index; the
// static_assert checks only the count, not the order.
constexpr std::string_view kStreamNames[] = {"start-node",   "stop-node",      "add-node",
                                             "zeb-ready",    "zeb-down",       "remove-node",
                                             "new-log",      "start-election", "leader-elected",
                                             "leader-ready", "nodes-missed",   "nodes-found"};
static_assert(std::size(kStreamNames) == std::variant_size_v<Event::Variant>);

Out text(Out out, const Event::NodeStarted&) {
  return fmt::format_to(out, "node started");
}
Out text(Out out, const Event::NodeStopped&) {
  return fmt::format_to(out, "node stopped");
}
Out text(Out out, const Event::NodeAdded& e) {
  return fmt::format_to(out, "added {} node@{} {}", e.address.role, e.address.id, e.address.ip);
}
// Every producer sets both ports before it publishes ZebReady, but the text form must not fail on
// an event built otherwise.
Out port(Out out, std::optional<std::uint16_t> port) {
  // An absent port prints "none", e.g. "db-port=none".
  return port ? fmt::format_to(out, "{}", *port) : fmt::format_to(out, "none");
}
Out text(Out out, const Event::ZebReady& e) {
  out = fmt::format_to(out, "zeb@{} is ready with db-port=", e.address.id);
  out = port(out, e.address.db_port);
  out = fmt::format_to(out, ", api-port=");
  return port(out, e.address.api_port);
}
Out text(Out out, const Event::ZebDown& e) {
  // The text reads "id down", and the tests expect exactly that string.
  return fmt::format_to(out, "zeb@{} id down", e.address.id);
}
Out text(Out out, const Event::NodeRemoved& e) {
  return fmt::format_to(out, "node@{} removed from cluster", e.id);
}
Out text(Out out, const Event::NewLog& e) {
  return fmt::format_to(out, "new log@{} added at term#{}: {}", e.log.index, e.log.term,
                        e.log.payload);
}
Out text(Out out, const Event::ElectionStarted& e) {
  return fmt::format_to(out, "leader election started at term#{}", e.term);
}
Out text(Out out, const Event::LeaderElected& e) {
  return fmt::format_to(out, "leader@{} elected at term#{}", e.id, e.term);
}
Out text(Out out, const Event::LeaderReady& e) {
  return fmt::format_to(out, "leader#{} is ready", e.id);
}
Out text(Out out, const Event::NodesMissed& e) {
  return fmt::format_to(out, "missed nodes: {}", e.set);
}
Out text(Out out, const Event::NodesFound& e) {
  return fmt::format_to(out, "found nodes: {}", e.set);
}

}  // namespace

std::string_view Event::stream_name() const {
  return kStreamNames[variant_.index()];
}

}  // namespace tarvo::cluster::events

// The event rule of the cluster map, beside the events it reads, so that the map (a value the
// protocol messages carry) needs no include of the cluster task's folder.
namespace tarvo::cluster_map {
namespace {

using cluster::events::Event;

void apply(ClusterMap& map, const Event::NodeAdded& e) {
  // Each address event carries the whole entry, so the map entry for the id is replaced, not
  // merged; ZebDown thereby clears the ports.
  map.nodes.insert_or_assign(e.address.id, e.address);
}
void apply(ClusterMap& map, const Event::ZebReady& e) {
  map.nodes.insert_or_assign(e.address.id, e.address);
}
void apply(ClusterMap& map, const Event::ZebDown& e) {
  map.nodes.insert_or_assign(e.address.id, e.address);
}
void apply(ClusterMap& map, const Event::NodeRemoved& e) {
  // NodeId{0} is the value an election start also sets, so removing the current leader leaves the
  // map with no leader named.
  if (map.leader == e.id)
    map.leader = NodeId{0};
  // Erasing an id that is not in the map leaves the map unchanged.
  map.nodes.erase(e.id);
}
void apply(ClusterMap& map, const Event::ElectionStarted&) {
  // The leader stays cleared until a LeaderElected event names one.
  map.leader = NodeId{0};
}
void apply(ClusterMap& map, const Event::LeaderElected& e) {
  map.leader = e.id;
}
// NodeStarted, NodeStopped, NewLog, LeaderReady, NodesMissed and NodesFound leave the map alone.
template <class E>
void apply(ClusterMap&, const E&) {}

}  // namespace

void ClusterMap::apply_event(const Event& event) {
  // The generic lambda calls apply with the concrete alternative type, so the non-template
  // overloads win over the catch-all.
  event.visit([this](const auto& e) { apply(*this, e); });
}

}  // namespace tarvo::cluster_map

fmt::format_context::iterator fmt::formatter<tarvo::cluster::events::Event>::format(
    const tarvo::cluster::events::Event& event, fmt::format_context& ctx) const {
  namespace events = tarvo::cluster::events;
  // The debug form, selected by "{:?}", writes the alternative name and its fields in tuple form,
  // e.g. "LeaderElected(NodeId(3), Term(7))".
  if (debug) {
    return event.visit([&](const auto& e) {
      return core::fields::format_tuple(ctx.out(), event.alternative_name(), e);
    });
  }
  return event.visit([&](const auto& e) { return events::text(ctx.out(), e); });
}

void core::json::Write<tarvo::cluster::events::Event>::to(
    Writer& w, const tarvo::cluster::events::Event& event) {
  // Only the fields are written, with no tag: null for none, the bare value for one field (e.g.
  // 4), and an array for two (e.g. [12,3]).
  event.visit([&](const auto& e) { core::fields::write_tuple(w, e); });
}
