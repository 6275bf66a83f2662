#include "tarvo/cluster/events.hpp"

#include <iterator>

namespace tarvo::cluster::events {
namespace {

using Out = fmt::format_context::iterator;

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
  return port ? fmt::format_to(out, "{}", *port) : fmt::format_to(out, "none");
}
Out text(Out out, const Event::ZebReady& e) {
  out = fmt::format_to(out, "zeb@{} is ready with db-port=", e.address.id);
  out = port(out, e.address.db_port);
  out = fmt::format_to(out, ", api-port=");
  return port(out, e.address.api_port);
}
Out text(Out out, const Event::ZebDown& e) {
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

Out debug(Out out, const Event::NodeStarted&) {
  return fmt::format_to(out, "NodeStarted");
}
Out debug(Out out, const Event::NodeStopped&) {
  return fmt::format_to(out, "NodeStopped");
}
Out debug(Out out, const Event::NodeAdded& e) {
  return fmt::format_to(out, "NodeAdded({:?})", e.address);
}
Out debug(Out out, const Event::ZebReady& e) {
  return fmt::format_to(out, "ZebReady({:?})", e.address);
}
Out debug(Out out, const Event::ZebDown& e) {
  return fmt::format_to(out, "ZebDown({:?})", e.address);
}
Out debug(Out out, const Event::NodeRemoved& e) {
  return fmt::format_to(out, "NodeRemoved({:?})", e.id);
}
Out debug(Out out, const Event::NewLog& e) {
  return fmt::format_to(out, "NewLog({:?})", e.log);
}
Out debug(Out out, const Event::ElectionStarted& e) {
  return fmt::format_to(out, "ElectionStarted({:?})", e.term);
}
Out debug(Out out, const Event::LeaderElected& e) {
  return fmt::format_to(out, "LeaderElected({:?}, {:?})", e.id, e.term);
}
Out debug(Out out, const Event::LeaderReady& e) {
  return fmt::format_to(out, "LeaderReady({:?})", e.id);
}
Out debug(Out out, const Event::NodesMissed& e) {
  return fmt::format_to(out, "NodesMissed({:?})", e.set);
}
Out debug(Out out, const Event::NodesFound& e) {
  return fmt::format_to(out, "NodesFound({:?})", e.set);
}

using core::json::Writer;

void payload(Writer& w, const Event::NodeStarted&) {
  w.null();
}
void payload(Writer& w, const Event::NodeStopped&) {
  w.null();
}
void payload(Writer& w, const Event::NodeAdded& e) {
  w.value(e.address);
}
void payload(Writer& w, const Event::ZebReady& e) {
  w.value(e.address);
}
void payload(Writer& w, const Event::ZebDown& e) {
  w.value(e.address);
}
void payload(Writer& w, const Event::NodeRemoved& e) {
  w.value(e.id);
}
void payload(Writer& w, const Event::NewLog& e) {
  w.value(e.log);
}
void payload(Writer& w, const Event::ElectionStarted& e) {
  w.value(e.term);
}
void payload(Writer& w, const Event::LeaderElected& e) {
  w.begin_array();
  w.value(e.id);
  w.value(e.term);
  w.end_array();
}
void payload(Writer& w, const Event::LeaderReady& e) {
  w.value(e.id);
}
void payload(Writer& w, const Event::NodesMissed& e) {
  w.value(e.set);
}
void payload(Writer& w, const Event::NodesFound& e) {
  w.value(e.set);
}

}  // namespace

std::string_view Event::stream_name() const {
  return kStreamNames[variant_.index()];
}

}  // namespace tarvo::cluster::events

fmt::format_context::iterator fmt::formatter<tarvo::cluster::events::Event>::format(
    const tarvo::cluster::events::Event& event, fmt::format_context& ctx) const {
  namespace events = tarvo::cluster::events;
  if (debug)
    return event.visit([&](const auto& e) { return events::debug(ctx.out(), e); });
  return event.visit([&](const auto& e) { return events::text(ctx.out(), e); });
}

void core::json::Write<tarvo::cluster::events::Event>::to(
    Writer& w, const tarvo::cluster::events::Event& event) {
  event.visit([&](const auto& e) { tarvo::cluster::events::payload(w, e); });
}
