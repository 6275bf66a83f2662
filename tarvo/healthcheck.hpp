#pragma once
// The periodic database check of the member nodes: every `interval` one pass probes the server of
// each database node whose database port is known and reports the nodes whose probe failed to the
// cluster task, which keeps them out of leadership.
//
//   auto check = HealthCheck::create(ctl, {.user = "zeb", .dbname = "korvane",
//                                          .interval = core::Duration::seconds(5)}, map.nodes);
//   check->run(rt.workers(), std::move(events));  // both tasks on the workers; returns at once
//
// The first pass runs at once; passes that fell due while a long one ran follow it back to back.
// During an election due passes pause, for one interval at most (tarvo/healthcheck_pause.hpp).
// Every pass reports, an empty set when every probe passed, and the report replaces the one
// before.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/pg.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/healthcheck_pause.hpp"
#include "tarvo/node.hpp"

namespace tarvo::healthcheck {

struct HealthCheckCfg {
  std::string user;    // the database user of the probe connections
  std::string dbname;  // the database the probes connect to
  core::Duration interval;
  // How long one try of a probe (connecting and the query) may take. A pass waits for all of
  // its probes while it holds the node table, so without a limit one black-holed host would
  // stall every later pass.
  core::Duration probe_limit = core::Duration::seconds(3);

  // Connects to the node's ip and db_port as `user` to `dbname` (no TLS, no password) and runs
  // "select 1;". The database client's error when either fails. A try that gets no answer
  // within `probe_limit` is made once more at once, and a second one without an answer fails
  // the probe: two limits at most. The connection is closed when this returns. Runs on the
  // awaiting coroutine's executor, where the connection's driver is spawned too.
  boost::asio::awaitable<std::expected<void, core::pg::Error>> test_node(
      const NodeAddress& node) const;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // The table starts as a copy of `nodes`; no election runs.
  static std::shared_ptr<HealthCheck> create(cluster::controller::ClusterCtl ctl,
                                             HealthCheckCfg cfg, cluster_map::Nodes nodes);

  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;
  ~HealthCheck();

  // Starts the test task (a pass per tick of the interval) and the event task (which keeps the
  // table and the election pause current from `events`) on `workers` and returns at once. The
  // test task ends when a report fails because the cluster task is gone, the event task when
  // `events` ends; the check is freed when both have ended.
  void run(boost::asio::any_io_executor workers,
           core::channel::UnboundedReceiver<cluster::events::Event> events);

  // One pass: holds the table while it probes every ZEB node with a database port at once,
  // waits for all of them and reports the failed ones. Probes run on the awaiting coroutine's
  // executor. Fails only when the report cannot be delivered (the cluster task is gone).
  boost::asio::awaitable<std::expected<void, cluster::controller::Error>> test_nodes();

  // Applies one event to the table or to the election pause; other events change nothing.
  boost::asio::awaitable<void> process_event(const cluster::events::Event& event);

  // Whether a pass that falls due now runs; it then counts as run. And when one skipped now
  // would run.
  bool start_pass();
  state::Time skipped_pass_runs() const;
  // Whether an election runs, as far as the events told.
  bool electing() const;

 private:
  class TableLock;

  HealthCheck(cluster::controller::ClusterCtl ctl, HealthCheckCfg cfg, cluster_map::Nodes nodes);

  // Each task keeps the check alive while it runs.
  static boost::asio::awaitable<void> test_task(std::shared_ptr<HealthCheck> self);
  static boost::asio::awaitable<void> event_task(
      std::shared_ptr<HealthCheck> self,
      core::channel::UnboundedReceiver<cluster::events::Event> events);
  boost::asio::awaitable<void> replace(const NodeAddress& node);
  boost::asio::awaitable<void> remove(NodeId id);

  cluster::controller::ClusterCtl ctl_;
  std::shared_ptr<const HealthCheckCfg> cfg_;  // shared with the probe tasks
  std::unique_ptr<TableLock> lock_;            // held by a pass for its whole run
  cluster_map::Nodes nodes_;                   // guarded by lock_
  mutable std::mutex pause_mutex_;
  ElectionPause pause_;  // guarded by pause_mutex_
};

}  // namespace tarvo::healthcheck
