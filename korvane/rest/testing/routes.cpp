/*
 * Lets route tests run a service::Api without a real cluster. FakeCluster answers each controller
 * command from its fields and records writes as text; a serve coroutine spawned on the harness io
 * feeds it from an unbounded command channel. RouteHarness wires that channel, the snapshot
 * publisher, a ClusterCtl and the event rings together. Before each call it publishes
 * FakeCluster's state as a snapshot, then drives io by hand until the spawned call's future is
 * ready. Tests may edit cluster between calls, and the next run() publishes the change.
 */
#include "korvane/rest/testing/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>

#include "core/overloaded.hpp"

namespace korvane::rest::testing {

namespace asio = boost::asio;
using tarvo::cluster::commands::Command;
using tarvo::cluster::commands::LogId;
using tarvo::cluster::commands::NewNode;

namespace {

// Shared by every write except AddNode. The write is recorded even when it is refused. A refusal
// replies with the error and sends no commit. An accepted write always gets LogId{7, 2}, then the
// commit result: Term 2, or nullopt when commit is false.
template <class C>
void answer_write(FakeCluster& cluster, C& command, std::string text) {
  cluster.writes.push_back(std::move(text));
  if (cluster.refuse) {
    command.reply.send(std::unexpected(*cluster.refuse));
    return;
  }
  command.reply.send(LogId{tarvo::LogIndex{7}, tarvo::Term{2}});
  command.commit.send(cluster.commit ? std::optional(tarvo::Term{2}) : std::nullopt);
}

// Rewraps an awaitable's result as an optional; callers dereference it after the future's get().
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace

// Stop returns false before any visit, which ends serve's loop; every other command returns true.
bool FakeCluster::answer(Command command) {
  if (std::holds_alternative<Command::Stop>(command.variant()))
    return false;
  // Read commands reply straight from the fields. A command with no case below falls to the
  // catch-all and gets no reply from here.
  std::visit(
      core::Overloaded{
          [&](Command::GetMap& c) { c.reply.send(std::pair{own_id, map}); },
          [&](Command::GetConfig& c) { c.reply.send(config); },
          [&](Command::GetClusterInfo& c) { c.reply.send(info); },
          [&](Command::SetLeader& c) { answer_write(*this, c, fmt::format("SetLeader {}", c.id)); },
          [&](Command::RemoveNode& c) {
            answer_write(*this, c, fmt::format("RemoveNode {}", c.id));
          },
          [&](Command::ZebDown& c) { answer_write(*this, c, fmt::format("ZebDown {}", c.id)); },
          [&](Command::ZebReady& c) {
            answer_write(*this, c, fmt::format("ZebReady {} {} {}", c.id, c.db_port, c.api_port));
          },
          [&](Command::UpdateConfig& c) {
            answer_write(*this, c,
                         fmt::format("UpdateConfig {}", core::json::to_string(c.config)));
          },
          [&](Command::AddNode& c) {
            // Recorded before the refusal check, as in answer_write.
            writes.push_back(fmt::format("AddNode {} {}", c.ip, c.role));
            if (refuse) {
              c.reply.send(std::unexpected(*refuse));
              return;
            }
            // The new id is one past the highest id in map; with two_node_map that gives id 3 and
            // log index 2. map must hold at least one node, because rbegin of an empty map cannot
            // be dereferenced.
            const NodeId id{map.nodes.rbegin()->first.value + 1};
            // The reply carries map and config as they were before the new node is added.
            c.reply.send(NewNode{id, tarvo::Term{2}, tarvo::LogIndex{id.value - 1}, {}, map, config});
            // The node enters map only on commit, and before the commit is sent, so whoever awaits
            // the commit finds it in the next published snapshot.
            if (commit)
              map.nodes[id] = tarvo::NodeAddress{.id = id, .ip = c.ip, .role = c.role};
            c.commit.send(commit ? std::optional(tarvo::Term{2}) : std::nullopt);
          },
          [](auto&) {},
      },
      command.variant());
  return true;
}

// Each node i gets address 10.0.0.i with database port 5432 and API port 3000.
tarvo::cluster_map::ClusterMap two_node_map() {
  tarvo::cluster_map::ClusterMap map;
  map.leader = NodeId{1};
  for (std::uint8_t i = 1; i <= 2; ++i) {
    map.nodes[NodeId{i}] = tarvo::NodeAddress{.id = NodeId{i},
                                              .ip = core::IpAddress({10, 0, 0, i}),
                                              .role = tarvo::NodeRole::ZEB,
                                              .db_port = 5432,
                                              .api_port = 3000,
                                              .info = tarvo::Node{.id = NodeId{i}}};
  }
  return map;
}

// commands keeps a sender so stop_cluster can queue Stop. snapshots is optional so stop_cluster
// can drop the publisher.
struct RouteHarness::Queues {
  core::channel::UnboundedSender<Command> commands;
  std::optional<tarvo::cluster::snapshot::Publisher> snapshots;
  tarvo::cluster::controller::ClusterCtl ctl;
  core::ring::Receiver<tarvo::cluster::events::Event> events;
  core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_events;
};

namespace {

asio::awaitable<void> serve(FakeCluster& cluster,
                            core::channel::UnboundedReceiver<Command> commands) {
  // Ends when the channel yields nothing or answer sees Stop; either way the receiver is released.
  while (auto command = co_await commands.recv()) {
    if (!cluster.answer(std::move(*command)))
      break;
  }
}

}  // namespace

RouteHarness::RouteHarness() {
  // Set before publish below, so the first snapshot already holds both nodes.
  cluster.map = two_node_map();
  auto [event_tx, event_rx] = core::ring::channel<tarvo::cluster::events::Event>(128);
  auto [rpc_tx, rpc_rx] = core::ring::channel<tarvo::rpc::RpcEvent>(128);
  auto [command_tx, command_rx] = core::channel::unbounded<Command>();
  auto [snapshot_tx, snapshot_rx] = tarvo::cluster::snapshot::channel();
  // The ring writers go to the public fields so tests can push events; the readers stay in Queues
  // and are handed out as copies.
  events.emplace(std::move(event_tx));
  rpc_events.emplace(std::move(rpc_tx));
  // command_tx is copied twice: one sender is kept for stop_cluster and one goes inside ctl.
  queues_ = std::make_unique<Queues>(
      Queues{command_tx, std::move(snapshot_tx),
             tarvo::cluster::controller::ClusterCtl(command_tx, std::move(snapshot_rx)),
             std::move(event_rx), std::move(rpc_rx)});
  // Must come after queues_ is set, because publish reads the publisher from it.
  publish();
  // The coroutine starts only when io runs, which happens in run(), stop_cluster() or
  // next_chunk().
  asio::co_spawn(io, serve(cluster, std::move(command_rx)), asio::detached);
  content_ = std::make_shared<const content::StaticContent>(
      content::StaticContent::build("127.0.0.1:3000").value());
}

RouteHarness::~RouteHarness() = default;

// A full body is drained until next() yields nothing; a stream body is moved out unread.
asio::awaitable<Answer> read_answer(base::Response response) {
  Answer answer{response.status, {}, {}, {}};
  for (auto& header : response.headers)
    answer.headers.emplace_back(header.name, header.value);
  if (response.body.is_stream()) {
    answer.stream.emplace(std::move(response.body));
  } else {
    while (auto chunk = co_await response.body.next())
      answer.body += *chunk;
  }
  co_return answer;
}

zeb::ZebConfig RouteHarness::missing_installation() {
  zeb::ZebConfig zeb;
  zeb.path = "/nonexistent/korvane-route-tests";
  return zeb;
}

// Runs on a private io_context until the body ends; get() rethrows any exception from the read.
std::string read_body(base::Body& body) {
  asio::io_context io;
  auto task = [](base::Body& body) -> asio::awaitable<std::string> {
    std::string all;
    while (auto chunk = co_await body.next())
      all += *chunk;
    co_return all;
  };
  auto done = asio::co_spawn(io, as_optional(task(body)), asio::use_future);
  io.run();
  return *done.get();
}

// Every Api built here shares content_ and the one ClusterCtl and runs on io's executor. Its work
// therefore advances only while run(), stop_cluster() or next_chunk() drives io.
service::Api RouteHarness::api(zeb::ZebConfig zeb, std::string conninfo) {
  return service::Api(content_, queues_->ctl, std::move(zeb), std::move(conninfo), queues_->events,
                      queues_->rpc_events, io.get_executor());
}

tarvo::cluster::controller::ClusterCtl RouteHarness::ctl() const { return queues_->ctl; }

core::ring::Receiver<tarvo::cluster::events::Event> RouteHarness::event_reader() const {
  return queues_->events;
}

core::ring::Receiver<tarvo::rpc::RpcEvent> RouteHarness::rpc_reader() const {
  return queues_->rpc_events;
}

void RouteHarness::publish() {
  using tarvo::cluster::snapshot::Snapshot;
  // After stop_cluster the publisher is gone, and this does nothing.
  if (queues_->snapshots) {
    Snapshot snapshot = Snapshot::make(cluster.own_id, cluster.map, cluster.config, cluster.info);
    // tick is set separately because Snapshot::make is not given it.
    snapshot.tick = cluster.tick;
    queues_->snapshots->publish(std::make_shared<const Snapshot>(std::move(snapshot)));
  }
}

void RouteHarness::stop_cluster() {
  // The publisher is dropped first, then Stop is queued behind any commands still pending.
  queues_->snapshots.reset();
  queues_->commands.send(Command::Stop{});
  // restart clears the stopped state that an earlier drive of io leaves behind; without it, poll
  // would return at once.
  io.restart();
  io.poll();  // the serve loop sees the end of its queue and lets the receiver go
}

Answer RouteHarness::call(std::string method, std::string target, std::string body) {
  return call(api(), base::Request{std::move(method), std::move(target), {}, std::move(body)});
}

Answer RouteHarness::call(const service::Api& api, base::Request request) {
  return run(api.call(std::move(request)));
}

Answer RouteHarness::run(asio::awaitable<base::Response> pending) {
  auto task = [](asio::awaitable<base::Response> pending) -> asio::awaitable<Answer> {
    co_return co_await read_answer(co_await std::move(pending));
  };
  // Publishes first, so edits the test made to cluster since the last call are seen by this one.
  publish();
  auto done = asio::co_spawn(io, as_optional(task(std::move(pending))), asio::use_future);
  // Driven in 10 ms slices rather than by run(), because io may never run out of work while serve
  // waits on the channel. The loop stops once the future is ready, and get() rethrows anything the
  // handler threw.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(10));
  return std::move(*done.get());
}

std::optional<std::string> RouteHarness::next_chunk(base::Body& body,
                                                    std::chrono::milliseconds limit) {
  auto task = [](base::Body& body) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await body.next();
  };
  // nullopt comes both when the body has ended and when the limit passes first.
  auto done = asio::co_spawn(io, as_optional(task(body)), asio::use_future);
  io.restart();
  // With the default limit, the future is checked after every 10 ms slice until 5 s have passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return *done.get();
}

}  // namespace korvane::rest::testing
