#include "tarvo/cluster/internal.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "tarvo/state/log_buffer.hpp"

namespace tarvo::cluster::internal {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster::internal";

using udp::receiver::UdpReceiverEvent;

struct Transport {
  udp::socket::Transport parts;
  core::channel::UnboundedReceiver<UdpReceiverEvent> deliveries;
};

// Opens the sockets and starts the receive and tick tasks.
std::expected<Transport, Error> start_transport(const udp::config::Config& config,
                                                core::Duration tick,
                                                const boost::asio::any_io_executor& executor) {
  auto transport = udp::socket::init(config, executor);
  if (!transport)
    return std::unexpected(Error::UdpConfig{std::move(transport).error()});
  auto [deliver, deliveries] = core::channel::unbounded<UdpReceiverEvent>();
  udp::receiver::UdpReceiver::run(std::move(transport->receiver), std::move(deliver), tick);
  return Transport{std::move(*transport), std::move(deliveries)};
}

}  // namespace

NodeId ChangeLeaderState::target() const {
  return std::visit([](const auto& s) { return s.target; }, state);
}
LogIndex ChangeLeaderState::index() const {
  return std::visit([](const auto& s) { return s.index; }, state);
}
Term ChangeLeaderState::term() const {
  return std::visit([](const auto& s) { return s.term; }, state);
}

Now now() {
  return {.time = std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now()),
          .wall = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())};
}

Cluster::Cluster(Parts parts)
    : node_config_(std::move(parts.node)),
      startup_(parts.startup),
      socket_(std::move(parts.socket)),
      sender_(std::move(parts.sender)),
      state_(std::move(parts.state)),
      nodes_(std::move(parts.nodes)),
      publish_(std::move(parts.publish)),
      transport_(std::move(parts.transport)),
      last_remove_check_(parts.built) {}

Cluster::~Cluster() {
  if (!socket_.is_open())
    return;  // moved from, or a socket-less test fixture
  if (auto left = udp::socket::leave_multicast(node_config_.udp.socket, socket_); !left)
    KLOG_ERROR(kTarget, "error leaving multicast group: {}", left.error().text());
}

std::expected<Cluster, Error> Cluster::new_leader_node(
    const config::Config& config, std::uint16_t db_port, std::uint16_t api_port,
    core::Duration tick, Publishers publish, const boost::asio::any_io_executor& executor) {
  auto transport = CORE_TRY(start_transport(config.node.udp, tick, executor));
  const Time built = now().time;
  auto state = state::node::NodeState::new_cluster(config.cluster, built);
  NodeAddress own{.id = state.id(),
                  .ip = config.node.ip,
                  .role = NodeRole::ZEB,
                  .db_port = db_port,
                  .api_port = api_port,
                  .info = state.status()};
  cluster_map::Nodes nodes{{own.id, std::move(own)}};
  return Cluster(Parts{.node = config.node,
                       .startup = config.cluster,
                       .socket = std::move(transport.parts.socket),
                       .sender = std::move(transport.parts.sender),
                       .state = std::move(state),
                       .nodes = std::move(nodes),
                       .publish = std::move(publish),
                       .transport = std::move(transport.deliveries),
                       .built = built});
}

std::expected<Cluster, Error> Cluster::new_node(commands::NewNode node,
                                                const config::NodeConfig& config,
                                                core::Duration tick, Publishers publish,
                                                const boost::asio::any_io_executor& executor) {
  KLOG_INFO(kTarget, "new node: {:?}", node);
  auto transport = CORE_TRY(start_transport(config.udp, tick, executor));
  const Time built = now().time;
  auto state = state::node::NodeState::create(
      node.config, node.node_id, built, node.term, node.applied_index,
      state::log_buffer::LogBuffer::init(std::move(node.logs)));
  // This node's own entry too: a member that comes back is a ready voter in every other node's
  // table, and must vote as one before its new ready report is applied, or a leader lost
  // meanwhile could leave too few voters to elect another.
  for (const auto& [id, address] : node.map.nodes)
    state.add_member(built, id, address.role == NodeRole::ZEB && address.db_port.has_value());
  auto led = state.set_leader(built, node.map.leader);
  Cluster cluster(Parts{.node = config,
                        .startup = node.config,
                        .socket = std::move(transport.parts.socket),
                        .sender = std::move(transport.parts.sender),
                        .state = std::move(state),
                        .nodes = std::move(node.map.nodes),
                        .publish = std::move(publish),
                        .transport = std::move(transport.deliveries),
                        .built = built});
  if (!led)
    cluster.fail(fmt::format("cannot follow leader@{} of the join answer: {}", node.map.leader,
                             core::chain_text(led.error())));
  return cluster;
}

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<void> Cluster::run(Cluster self,
                                          core::channel::UnboundedReceiver<Command> commands) {
  PendingCommits pending;
  self.publish_snapshot();
  while (!self.stop_) {
    auto next = co_await core::channel::select(self.transport_, commands);
    if (auto* delivery = std::get_if<1>(&next.value)) {
      auto handled = co_await self.process_udp(now(), std::move(*delivery));
      self.publish_snapshot();  // before the commit answers: their readers must see their writes
      if (handled)
        self.answer_commits(pending);
      else
        KLOG_ERROR(kTarget, "{}", core::chain_text(handled.error()));
    } else if (auto* command = std::get_if<2>(&next.value)) {
      std::optional<Command> admitted = std::move(*command);
      if (self.change_leader_)
        admitted = std::move(*admitted).fail_if_write();
      if (admitted) {
        self.process_command(std::move(*admitted), pending);
        self.publish_snapshot();
      }
      // A write's entry goes out at once, not with the next delivery.
      if (self.sender_.count() > 0) {
        if (auto flushed = co_await self.flush(); !flushed)
          KLOG_ERROR(kTarget, "{}", core::chain_text(flushed.error()));
      }
    }
    if (next.first_ended && next.value.index() != 1) {
      self.fail("transport queue ended");
    } else if (next.second_ended && next.value.index() != 2 && !self.stop_) {
      KLOG_INFO(kTarget, "commands channel closed. stoping cluster node.");
      self.stop_ = true;
      self.publish(Event::NodeStopped{});
    }
  }
  pending.clear();  // every waiting writer fails with NodeStopped
  { auto dropped = std::move(commands); }
  { auto dropped = std::move(self); }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Cluster::fail(std::string why) {
  KLOG_ERROR(kTarget, "cluster task ends: {}", why);
  broken_ = true;
  stop_ = true;
}

class Cluster::StepRuntime final : public state::node::Runtime {
 public:
  StepRuntime(Cluster& cluster, Now now, std::span<const rpc::SystemMessage> system_messages)
      : cluster_(cluster),
        now_(now),
        system_messages_(system_messages),
        missing_before_(cluster.state_.missing()) {}

  bool received(Time time) override {
    cluster_.publish_missing_changes(missing_before_);
    if (!cluster_.state_.leads())
      return true;
    cluster_.remove_missing_node(time);
    const bool hello = std::ranges::any_of(system_messages_, [](const auto& message) {
      return message.template get_if<rpc::SystemMessage::Hello>() != nullptr;
    });
    if (hello)
      answered = cluster_.answer_hello();
    return answered.has_value();
  }
  bool applying() const override { return !cluster_.broken_; }
  void apply(Time, const logs::Log& entry,
             const std::expected<state::node::Applied, state::node::StateError>& applied) override {
    cluster_.apply(now_, entry, applied);
  }

  // The hello answer's result.
  std::expected<void, Error> answered;

 private:
  Cluster& cluster_;
  Now now_;
  std::span<const rpc::SystemMessage> system_messages_;
  const NodeSet missing_before_;
};

boost::asio::awaitable<std::expected<void, Error>> Cluster::process_udp(Now now,
                                                                        UdpReceiverEvent delivery) {
  if (auto stepped = step(now, delivery); !stepped)
    co_return stepped;
  co_return co_await flush();
}

std::expected<void, Error> Cluster::step(Now now, const UdpReceiverEvent& delivery) {
  check_leader_change_deadline(now);
  for (const rpc::Message& message : delivery.messages)
    publish_.rpc_events.send(rpc::RpcEvent::Received{message});

  StepRuntime runtime(*this, now, delivery.system_messages);
  state_.step(now.time, {.batch = delivery.messages, .hold = hold_back()}, runtime, ready_);
  if (!runtime.answered) {
    // The batch was handled: its election results and answers are not lost with the hello's.
    publish_state_events();
    send_outgoing();
    return std::move(runtime.answered);
  }
  if (ready_.unheld)
    fail(fmt::format("log#{} to apply is not in the log buffer", *ready_.unheld));
  for (const rpc::Rpc& message : ready_.resends())
    sender_.push_back(message);
  publish_state_events();
  send_outgoing();
  return {};
}

boost::asio::awaitable<std::expected<void, Error>> Cluster::flush() {
  if (auto flushed = co_await sender_.flush(state_.status(), socket_, 0, state_.last_term());
      !flushed)
    co_return std::unexpected(Error::UdpSend{std::move(flushed).error()});
  co_return std::expected<void, Error>{};
}

void Cluster::check_leader_change_deadline(Now now) {
  if (!change_leader_)
    return;
  const auto* deadline = std::get_if<ChangeLeaderState::Deadline>(&change_leader_->state);
  if (deadline == nullptr || now.time <= deadline->deadline)
    return;
  const Term term = std::max(state_.term(), deadline->term) + 1;
  const WallTime passed = deadline->wall_deadline;
  state_.raise_term(term);
  change_leader_.reset();
  KLOG_INFO(kTarget, "change-leader timeout (now#{} > deadline#{}). increace term#{}",
            std::chrono::floor<std::chrono::seconds>(now.wall).time_since_epoch().count(),
            std::chrono::floor<std::chrono::seconds>(passed).time_since_epoch().count(), term);
}

void Cluster::publish_missing_changes(const NodeSet& before) {
  const NodeSet& after = state_.missing();
  if (NodeSet missed = after.difference(before); !missed.empty())
    publish(Event::NodesMissed{std::move(missed)});
  if (NodeSet found = before.difference(after); !found.empty())
    publish(Event::NodesFound{std::move(found)});
}

void Cluster::remove_missing_node(Time now) {
  if (!state::has_passed(last_remove_check_, startup_.remove_interval, now))
    return;
  last_remove_check_ = now;
  const auto candidate = state_.cluster().remove_candidate();
  if (!candidate)
    return;
  KLOG_INFO(kTarget, "auto remove node@{}", *candidate);
  if (auto pushed = state_.push_log(logs::ClusterLog::RemoveNode{*candidate}); !pushed)
    KLOG_ERROR(kTarget, "auto remove node@{}: {}", *candidate, core::chain_text(pushed.error()));
}

std::expected<void, Error> Cluster::answer_hello() {
  KLOG_INFO(kTarget, "hello received, sending cluster map");
  auto nodes = nodes_with_status();
  if (!nodes)
    return {};
  auto pushed = sender_.push_system(rpc::SystemMessage::Map{state_.leader_id(), std::move(*nodes)});
  if (!pushed)
    return std::unexpected(Error::UdpSend{std::move(pushed).error()});
  return {};
}

void Cluster::publish_state_events() {
  for (const auto& event : ready_.events) {
    if (const auto* start = event.get_if<state::node::StateEvent::StartElection>()) {
      publish(Event::ElectionStarted{start->term});
    } else if (const auto* elected = event.get_if<state::node::StateEvent::NewLeader>()) {
      change_leader_.reset();
      publish(Event::LeaderElected{elected->leader, elected->term});
    }
  }
}

void Cluster::send_outgoing() {
  const Node status = state_.status();
  for (const rpc::Rpc& message : ready_.answers()) {
    if (auto pushed = sender_.push(message); !pushed) {
      KLOG_ERROR("tarvo::udp::sender", "rpc is dropped!: {}", pushed.error().text());
      continue;
    }
    publish_.rpc_events.send(rpc::RpcEvent::Sent{rpc::Message{status, message}});
  }
}

}  // namespace tarvo::cluster::internal
