/*
 * Builds simulated nodes around ClusterCore and serves as its outbox, capturing what the core
 * sends instead of using a transport. found creates node 1 with every member already in its table;
 * join copies a founder's log, term and applied index; joined starts from a leader's join answer.
 * deliver resets the per-delivery record, runs one core step into it and answers waiting commits.
 * command temporarily redirects sends to the caller's vector.
 */
#include "tarvo/testing/sim_node.hpp"

#include <utility>

#include "core/log.hpp"

namespace tarvo::state::sim {

core::IpAddress sim_ip(NodeId id) {
  return core::IpAddress(std::array<std::uint8_t, 4>{
      10, 0, static_cast<std::uint8_t>(id.value / 256), static_cast<std::uint8_t>(id.value % 256)});
}

// Registers every member in the state with its voter flag and adds a ZEB table entry for it; only
// voters get database and API ports.
SimNode SimNode::build(std::unique_ptr<const NodeLogContext> log, node::NodeState state, Time now,
                       const Membership& members) {
  cluster_map::Nodes nodes;
  for (NodeId member : members.all()) {
    const bool voter = members.voters.contains(member);
    state.add_member(now, member, voter);
    nodes.emplace(member, NodeAddress{.id = member,
                                      .ip = sim_ip(member),
                                      .role = NodeRole::ZEB,
                                      .db_port = voter ? std::optional<std::uint16_t>(5432)
                                                       : std::nullopt,
                                      .api_port = voter ? std::optional<std::uint16_t>(8080)
                                                        : std::nullopt,
                                      .info = Node{.id = member}});
  }
  // Copied before `state` is moved into the core below.
  const config::Config startup = state.config();
  return SimNode(std::move(log), tarvo::cluster::internal::ClusterCore({.startup = startup,
                                                                        .state = std::move(state),
                                                                        .nodes = std::move(nodes),
                                                                        .built = now}));
}

SimNode SimNode::found(const config::Config& config, Time now, const Membership& members,
                       std::FILE* announce) {
  // The founder is always node 1, which the cases take as the first leader.
  auto log = std::make_unique<const NodeLogContext>(NodeId{1}, announce);
  auto state = node::NodeState::new_cluster(config, now, *log);
  return build(std::move(log), std::move(state), now, members);
}

SimNode SimNode::join(const SimNode& founder, NodeId id, Time now, const Membership& members,
                      std::FILE* announce) {
  // A joining node starts with the founder's config, term, applied index and held log entries, so
  // it begins level with it.
  const node::NodeState& leader = founder.state();
  std::vector<log_buffer::Log> logs;
  for (const auto& entry : leader.logs())
    logs.push_back(entry.log);
  auto log = std::make_unique<const NodeLogContext>(id, announce);
  auto state =
      node::NodeState::create(leader.config(), id, now, leader.term(), leader.applied_index(),
                              log_buffer::LogBuffer::init(std::move(logs)), *log);
  SimNode node = build(std::move(log), std::move(state), now, members);
  // Cannot fail: the founder's leader is a voter of the table just built.
  (void)node.core_.state().set_leader(now, leader.leader_id());
  return node;
}

SimNode SimNode::joined(tarvo::cluster::commands::NewNode answer, Time now, std::FILE* announce) {
  const NodeId leader = answer.map.leader;
  auto log = std::make_unique<const NodeLogContext>(answer.node_id, announce);
  auto parts = tarvo::cluster::internal::joining(std::move(answer), now, *log);
  SimNode node(std::move(log),
               tarvo::cluster::internal::ClusterCore({.startup = std::move(parts.startup),
                                                      .state = std::move(parts.state),
                                                      .nodes = std::move(parts.nodes),
                                                      .built = now}));
  // A failed follow still returns the node, failed inside its core, so the caller sees it through
  // stopped().
  if (!parts.led)
    node.core_.fail(fmt::format("cannot follow leader@{} of the join answer: {}", leader,
                                core::chain_text(parts.led.error())));
  return node;
}

const SimNode::Delivery& SimNode::deliver(Now reading, std::span<const rpc::Message> batch,
                                          bool hello) {
  // The record is reused: each delivery clears what the last one left, and sends go to it again.
  delivery_.sent.clear();
  delivery_.applied.clear();
  delivery_.map.reset();
  sink_ = &delivery_.sent;
  const bool handled = core_.step(reading, batch, hello, *this).has_value();
  const auto& ready = core_.last_step();
  delivery_.events = ready.events;
  delivery_.unheld = ready.unheld;
  // Commits are answered only when the step succeeded.
  if (handled)
    core_.answer_commits(pending_);
  if (core_.stopped())
    pending_.clear();  // every waiting writer fails, as with NodeStopped
  return delivery_;
}

void SimNode::command(Now reading, tarvo::cluster::commands::Command command,
                      std::vector<rpc::Rpc>& sent) {
  // Sends made during the command go to the caller's vector; the sink is restored afterwards for
  // the next delivery.
  sink_ = &sent;
  core_.process_command(reading, std::move(command), pending_, *this);
  sink_ = &delivery_.sent;
  if (core_.stopped())
    pending_.clear();
}

void SimNode::report_failed_databases(Now reading, const NodeSet& failed) {
  // Whatever the report causes the node to send is discarded.
  std::vector<rpc::Rpc> unused;
  command(reading, tarvo::cluster::commands::Command::UpdateZebProb{failed}, unused);
}

std::expected<void, tarvo::cluster::internal::Error> SimNode::send_map(rpc::SystemMessage::Map map) {
  // Keeps the hello's answer for the caller of deliver; storing it never fails.
  delivery_.map = std::move(map);
  return {};
}

}  // namespace tarvo::state::sim
