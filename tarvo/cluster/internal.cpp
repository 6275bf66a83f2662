/*
 * Builds the cluster task and runs its loop. A constructor first opens the UDP transport, then
 * sets up the node state, either as the founding leader or from a join answer. run owns the
 * Cluster and waits on both the transport deliveries and the command queue. It feeds each input to
 * core_ through a TaskOutbox, which routes outgoing rpcs to sender_ and events to the publishers.
 * After each input it publishes a snapshot and flushes queued rpcs. The loop ends once core_
 * reports stopped, and the pending commit senders are then dropped.
 */
#include "tarvo/cluster/internal.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "tarvo/state/log_buffer.hpp"

namespace tarvo::cluster::internal {

namespace {

// The log target for this file's messages.
constexpr std::string_view kTarget = "tarvo::cluster::internal";

using udp::receiver::UdpReceiverEvent;

// The socket parts together with the queue on which the receive task delivers datagrams.
struct Transport {
  udp::socket::Transport parts;
  core::channel::UnboundedReceiver<UdpReceiverEvent> deliveries;
};

// Opens the sockets and starts the receive and tick tasks, once datagrams to the group are known
// to leave from `ip`.
std::expected<Transport, Error> start_transport(const config::NodeConfig& node, core::Duration tick,
                                                const boost::asio::any_io_executor& executor) {
  const auto& config = node.udp;
  // Checked before any socket opens, so a bad source address fails without starting a receive
  // task.
  if (auto checked = udp::socket::check_source(config.socket, node.ip); !checked)
    return std::unexpected(Error::UdpConfig{std::move(checked).error()});
  auto transport = udp::socket::init(config, executor);
  if (!transport)
    return std::unexpected(Error::UdpConfig{std::move(transport).error()});
  // The receive task holds the sending end, and the run loop reads the other end as transport_.
  auto [deliver, deliveries] = core::channel::unbounded<UdpReceiverEvent>();
  udp::receiver::UdpReceiver::run(std::move(transport->receiver), std::move(deliver), tick);
  return Transport{std::move(*transport), std::move(deliveries)};
}

}  // namespace

Now now() {
  // Both clocks are floored to milliseconds; time comes from the steady clock, wall from the
  // system clock.
  return {.time = std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now()),
          .wall = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())};
}

class Cluster::TaskOutbox final : public Outbox {
 public:
  explicit TaskOutbox(Cluster& cluster) : cluster_(cluster) {}

  // push_back has no failure path, unlike send, which reports a refused push.
  void push_back(const rpc::Rpc& message) override { cluster_.sender_.push_back(message); }
  void send(const rpc::Rpc& message, const Node& status) override {
    // A refused push is logged and dropped, so only messages actually queued are published as Sent
    // events.
    if (auto pushed = cluster_.sender_.push(message); !pushed) {
      KLOG_ERROR("tarvo::udp::sender", "rpc is dropped!: {}", pushed.error().text());
      return;
    }
    cluster_.publish_.rpc_events.send(rpc::RpcEvent::Sent{rpc::Message{status, message}});
  }
  std::expected<void, Error> send_map(rpc::SystemMessage::Map map) override {
    // A refused system push is returned to the caller as UdpSend.
    if (auto pushed = cluster_.sender_.push_system(map); !pushed)
      return std::unexpected(Error::UdpSend{std::move(pushed).error()});
    return {};
  }
  void received(const rpc::Message& message) override {
    cluster_.publish_.rpc_events.send(rpc::RpcEvent::Received{message});
  }
  void publish(Event event) override { cluster_.publish_.events.send(std::move(event)); }

 private:
  Cluster& cluster_;
};

Cluster::Cluster(Parts parts)
    : node_config_(std::move(parts.node)),
      socket_(std::move(parts.socket)),
      sender_(std::move(parts.sender)),
      publish_(std::move(parts.publish)),
      transport_(std::move(parts.transport)),
      core_({.startup = parts.startup,
             .state = std::move(parts.state),
             .nodes = std::move(parts.nodes),
             .built = parts.built}) {}

Cluster::~Cluster() {
  if (!socket_.is_open())
    return;  // moved from, or a socket-less test fixture
  // Leaving the group is attempted only for an open socket, and a failure is just logged, since a
  // destructor cannot return it.
  if (auto left = udp::socket::leave_multicast(node_config_.udp.socket, socket_); !left)
    KLOG_ERROR(kTarget, "error leaving multicast group: {}", left.error().text());
}

std::expected<Cluster, Error> Cluster::new_leader_node(
    const config::Config& config, std::uint16_t db_port, std::uint16_t api_port,
    core::Duration tick, Publishers publish, const boost::asio::any_io_executor& executor) {
  // CORE_TRY returns the transport error at once, so no state is built.
  auto transport = CORE_TRY(start_transport(config.node, tick, executor));
  // The same steady time is given to the new state and to core_ as built.
  const Time built = now().time;
  auto state = state::node::NodeState::new_cluster(config.cluster, built);
  // The founding node lists itself as a ZEB with both ports set, so its map entry is complete from
  // the start.
  NodeAddress own{.id = state.id(),
                  .ip = config.node.ip,
                  .role = NodeRole::ZEB,
                  .db_port = db_port,
                  .api_port = api_port,
                  .info = state.status()};
  // The map starts with this node alone.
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
  auto transport = CORE_TRY(start_transport(config, tick, executor));
  const Time built = now().time;
  // The leader id is read before node is moved into joining, for the error text below.
  const NodeId leader = node.map.leader;
  auto joined = joining(std::move(node), built);
  Cluster cluster(Parts{.node = config,
                        .startup = std::move(joined.startup),
                        .socket = std::move(transport.parts.socket),
                        .sender = std::move(transport.parts.sender),
                        .state = std::move(joined.state),
                        .nodes = std::move(joined.nodes),
                        .publish = std::move(publish),
                        .transport = std::move(transport.deliveries),
                        .built = built});
  // A failure to follow the leader does not prevent construction: the Cluster is still returned,
  // and the error text, with the leader id and the error chain, is recorded in core_.
  if (!joined.led)
    cluster.core_.fail(fmt::format("cannot follow leader@{} of the join answer: {}", leader,
                                   core::chain_text(joined.led.error())));
  return cluster;
}

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// self is taken by value, so the coroutine owns the Cluster for the whole loop.
boost::asio::awaitable<void> Cluster::run(Cluster self,
                                          core::channel::UnboundedReceiver<Command> commands) {
  // Pending commit senders live across iterations until answer_commits or the final clear.
  PendingCommits pending;
  // Published before any input, so snapshot readers need not wait for the first event.
  self.publish_snapshot();
  while (!self.core_.stopped()) {
    // Index 1 holds a transport delivery and index 2 a command; the ended flags report which queue
    // closed.
    auto next = co_await core::channel::select(self.transport_, commands);
    if (auto* delivery = std::get_if<1>(&next.value)) {
      // process_udp already flushes, so no flush follows here.
      auto handled = co_await self.process_udp(now(), std::move(*delivery));
      self.publish_snapshot();  // before the commit answers: their readers must see their writes
      // Commits are answered only after a successful step; on error they stay pending for a later
      // delivery.
      if (handled)
        self.core_.answer_commits(pending);
      else
        KLOG_ERROR(kTarget, "{}", core::chain_text(handled.error()));
    } else if (auto* command = std::get_if<2>(&next.value)) {
      // A write command may add its commit sender to pending here.
      self.process_command(now(), std::move(*command), pending);
      self.publish_snapshot();
      // A write's entry goes out at once, not with the next delivery.
      if (self.sender_.count() > 0) {
        if (auto flushed = co_await self.flush(); !flushed)
          KLOG_ERROR(kTarget, "{}", core::chain_text(flushed.error()));
      }
    }
    // A closed transport fails core_. A closed command queue stops it once, guarded by the stopped
    // check, and publishes NodeStopped a single time.
    if (next.first_ended && next.value.index() != 1) {
      self.core_.fail("transport queue ended");
    } else if (next.second_ended && next.value.index() != 2 && !self.core_.stopped()) {
      KLOG_INFO(kTarget, "commands channel closed. stoping cluster node.");
      self.core_.stop();
      self.publish_.events.send(Event::NodeStopped{});
    }
  }
  pending.clear();  // every waiting writer fails with NodeStopped
  { auto dropped = std::move(commands); }
  { auto dropped = std::move(self); }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

boost::asio::awaitable<std::expected<void, Error>> Cluster::process_udp(Now now,
                                                                        UdpReceiverEvent delivery) {
  // The delivery is filtered against the known nodes before core_ sees it.
  source_filter_.admit(delivery, core_.nodes());
  if (auto stepped = step(now, delivery); !stepped)
    co_return stepped;
  co_return co_await flush();
}

std::expected<void, Error> Cluster::step(Now now, const UdpReceiverEvent& delivery) {
  // hello is true when any system message in the delivery is a Hello.
  const bool hello = std::ranges::any_of(delivery.system_messages, [](const auto& message) {
    return message.template get_if<rpc::SystemMessage::Hello>() != nullptr;
  });
  TaskOutbox out(*this);
  return core_.step(now, delivery.messages, hello, out);
}

void Cluster::process_command(Now now, Command command, PendingCommits& pending) {
  TaskOutbox out(*this);
  core_.process_command(now, std::move(command), pending, out);
}

boost::asio::awaitable<std::expected<void, Error>> Cluster::flush() {
  const auto& state = core_.state();
  // The flush carries this node's status, the socket, 0 and the last term from core_'s state; a
  // send failure is wrapped as UdpSend.
  if (auto flushed = co_await sender_.flush(state.status(), socket_, 0, state.last_term());
      !flushed)
    co_return std::unexpected(Error::UdpSend{std::move(flushed).error()});
  co_return std::expected<void, Error>{};
}

}  // namespace tarvo::cluster::internal
