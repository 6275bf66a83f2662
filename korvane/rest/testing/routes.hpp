#pragma once
// What the route tests share: a stand-in for the cluster task that answers the controller's
// commands from a scripted state, and a harness that calls an Api on a test-owned io_context and
// reads its answer.
//
//   RouteHarness h;                     // node 1 leads a map of nodes 1 and 2
//   auto answer = h.call("POST", "/leader?node=2");
//   EXPECT_EQ(answer.status, 200);
//   EXPECT_EQ(h.cluster.writes, std::vector<std::string>{"SetLeader 2"});

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/ring.hpp"
#include "korvane/rest/base.hpp"
#include "korvane/rest/content.hpp"
#include "korvane/rest/service.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::rest::testing {

using tarvo::NodeId;
using tarvo::cluster::internal::Error;

// Answers each command on the io_context it serves from: reads from the fields below, writes
// recorded in `writes` ("SetLeader 2", "ZebReady 3 5432 3000", ...). An accepted AddNode adds
// the node to `map` when it commits, as the cluster task applies it.
struct FakeCluster {
  NodeId own_id{1};
  tarvo::cluster_map::ClusterMap map;
  tarvo::state::config::Config config;
  std::optional<core::Duration> tick;  // the clock tick its snapshots name
  tarvo::cluster::commands::ClusterInfo info;
  std::optional<Error> refuse;  // the first answer of every write, when set
  bool commit = true;           // false: each write's entry is replaced before it is applied
  std::vector<std::string> writes;

  // False for Stop, after which the stand-in task ends.
  bool answer(tarvo::cluster::commands::Command command);
};

// One answer as a client reads it; a streamed body stays unread in `stream`.
struct Answer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<base::Body> stream;
};

// The answer as a client reads it: a full body read whole, a stream left unread.
boost::asio::awaitable<Answer> read_answer(base::Response response);

// The whole of a full body.
std::string read_body(base::Body& body);

// Two nodes: 1 (this node, leader) and 2, both database nodes with their ports.
tarvo::cluster_map::ClusterMap two_node_map();

class RouteHarness {
 public:
  RouteHarness();
  ~RouteHarness();

  // An Api as a connection gets it, on a fresh clone of the queue readers. By default the
  // template directory and the database do not exist.
  service::Api api(zeb::ZebConfig zeb = missing_installation(),
                   std::string conninfo = "host=127.0.0.1 port=1 dbname=korvane");
  static zeb::ZebConfig missing_installation();

  // Calls the Api and reads the whole answer (a stream's body is left unread).
  Answer call(std::string method, std::string target, std::string body = {});
  Answer call(const service::Api& api, base::Request request);
  // Runs an answer that call() returned and reads it.
  Answer run(boost::asio::awaitable<base::Response> pending);

  // The next chunk of a streamed body; nullopt when it ended, or when none came in `limit`.
  std::optional<std::string> next_chunk(base::Body& body,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

  // What http_server takes: a handle on the stand-in task and readers of the two queues.
  tarvo::cluster::controller::ClusterCtl ctl() const;
  core::ring::Receiver<tarvo::cluster::events::Event> event_reader() const;
  core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_reader() const;

  // Publishes the stand-in's state as the cluster task's latest snapshot, as run() does before
  // every answer it runs.
  void publish();
  // Ends the stand-in cluster task: every later command and read fails with NodeStopped.
  void stop_cluster();

  boost::asio::io_context io;
  FakeCluster cluster;
  // The writers of the two queues, as the run loop and the cluster task hold them.
  std::optional<core::ring::Sender<tarvo::cluster::events::Event>> events;
  std::optional<core::ring::Sender<tarvo::rpc::RpcEvent>> rpc_events;

 private:
  struct Queues;
  std::unique_ptr<Queues> queues_;
  std::shared_ptr<const content::StaticContent> content_;
};

}  // namespace korvane::rest::testing
