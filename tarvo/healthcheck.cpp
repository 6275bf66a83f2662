/*
 * Periodically checks the database of each ZEB node and reports the failing ones to the cluster
 * controller. test_task ticks every configured interval and runs a pass, test_nodes, which probes
 * in parallel every ZEB node that has a database port, by connecting and running "select 1;" under
 * a per-try time limit, then hands the failures to update_zeb_prob. event_task keeps the node
 * table in step with cluster events and pauses passes while an election runs. TableLock orders
 * passes and table changes by arrival, so each pass sees one fixed table; pause state sits under
 * pause_mutex_ because both tasks reach it from separate strands.
 */
#include "tarvo/healthcheck.hpp"

#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "tarvo/nodeset.hpp"

namespace tarvo::healthcheck {

namespace asio = boost::asio;
namespace pg = core::pg;
using cluster::events::Event;

namespace {

constexpr const char* kTarget = "tarvo::healthcheck";

// Steady time floored to whole milliseconds, the form the pause state works in.
state::Time steady_now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now());
}

// What one probe tells its pass: the node and whether its database answered.
struct ProbeResult {
  NodeId id;
  bool passed;
};

// Runs the connection until it ends, apart from the client that queries over it; an abnormal end
// is only logged.
asio::awaitable<void> drive(pg::Connection connection, NodeId id) {
  auto ended = co_await pg::run(std::move(connection));
  if (!ended)
    KLOG_ERROR(kTarget, "libpq connection to node@{} failed: {}", id.value, ended.error());
}

// Succeeds only if both the connection and "select 1;" succeed; the returned rows are ignored and
// any error goes back unchanged.
asio::awaitable<std::expected<void, pg::Error>> connect_and_query(
    std::vector<std::pair<std::string, std::string>> settings, NodeId id) {
  auto connected = co_await pg::connect(std::move(settings));
  if (!connected)
    co_return std::unexpected(std::move(connected).error());
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(asio::make_strand(executor), drive(std::move(connected->connection), id),
                 asio::detached);
  // The client goes when this returns, and with it the connection.
  auto rows = co_await connected->client.query("select 1;", {});
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  co_return std::expected<void, pg::Error>{};
}

// Holds cfg through a shared pointer, so this detached probe keeps the settings alive however long
// it runs. Any failure of test_node reports passed = false.
asio::awaitable<void> probe(std::shared_ptr<const HealthCheckCfg> cfg, NodeAddress node,
                            core::channel::UnboundedSender<ProbeResult> results) {
  const bool passed = (co_await cfg->test_node(node)).has_value();
  (void)results.send(ProbeResult{node.id, passed});  // the pass waits for every probe
}

}  // namespace

// An asynchronous mutex: waiters get it in the order they asked, so a table change that waited
// for a pass goes before the passes that fell due meanwhile.
class HealthCheck::TableLock {
 public:
  // Unlocks when it goes.
  class Held {
   public:
    explicit Held(TableLock& lock) : lock_(&lock) {}
    // The moved-from Held gets null, so only one of the two unlocks.
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_ != nullptr)
        lock_->unlock();
    }

   private:
    TableLock* lock_;
  };

  // Takes the lock at once if it is free, or queues. Both paths resume the caller through post, so
  // the awaiting coroutine never continues inside this call or inside unlock().
  asio::awaitable<Held> lock() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
          std::unique_lock guard(mutex_);
          if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
          }
          // Set before the mutex is released, so a concurrent lock() sees it taken and queues.
          locked_ = true;
          guard.unlock();
          resume(std::move(waiter));
        },
        asio::use_awaitable);
    co_return Held(*this);
  }

 private:
  // Hands the lock straight to the first waiter, if there is one.
  void unlock() {
    std::unique_lock guard(mutex_);
    // locked_ stays true when a waiter exists, so ownership passes with no gap in which a new
    // lock() could jump the queue; only an empty queue frees it.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    resume(std::move(next));
  }

  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };

  // Posts the handler to its associated executor, so it runs there rather than on the caller's
  // stack. Both callers release mutex_ before calling this.
  static void resume(Waiter waiter) {
    asio::post(waiter.executor,
               [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

  std::mutex mutex_;
  bool locked_ = false;         // guarded by mutex_
  std::deque<Waiter> waiters_;  // guarded by mutex_
};

// Each try races connect_and_query against a probe_limit timer, and || cancels the loser. A
// finished query, passed or failed, is the answer at once. Only a timeout leads to a second try,
// and two timeouts give a "no answer" error: with probe_limit 3s, a silent node takes about 6s to
// count as failed.
asio::awaitable<std::expected<void, pg::Error>> HealthCheckCfg::test_node(
    const NodeAddress& node) const {
  using namespace asio::experimental::awaitable_operators;
  // Empty when the node has no db_port; test_nodes only probes nodes that have one.
  const std::string port = node.db_port ? std::to_string(*node.db_port) : std::string();
  const std::vector<std::pair<std::string, std::string>> settings{
      {"host", fmt::format("{}", node.ip)}, {"user", user}, {"port", port}, {"dbname", dbname}};

  // A database that is down refuses the connection or answers with an error, and the first try
  // says so. Silence is no such proof: on a network that loses packets every try of one
  // connection's handshake may be lost, and a second connection most often gets through.
  for (int tries = 1;; ++tries) {
    asio::steady_timer limit(co_await asio::this_coro::executor, probe_limit.to_chrono());
    auto outcome = co_await (connect_and_query(settings, node.id) ||
                             limit.async_wait(asio::use_awaitable));
    // Alternative 0 is the query's outcome; alternative 1 would be the timer.
    if (auto* finished = std::get_if<0>(&outcome))
      co_return std::move(*finished);
    if (tries == 2)
      break;
    KLOG_INFO(kTarget, "no answer from zeb on node@{} within {}: probing it once more",
              node.id.value, core::debug_duration(probe_limit));
  }
  co_return std::unexpected(
      pg::Error("PgError", fmt::format("no answer from {} port {} within {}", node.ip, port,
                                       core::debug_duration(probe_limit))));
}

HealthCheck::HealthCheck(cluster::controller::ClusterCtl ctl, HealthCheckCfg cfg,
                         cluster_map::Nodes nodes)
    : ctl_(std::move(ctl)),
      cfg_(std::make_shared<const HealthCheckCfg>(std::move(cfg))),
      lock_(std::make_unique<TableLock>()),
      nodes_(std::move(nodes)) {}

HealthCheck::~HealthCheck() = default;

// Always owned by a shared_ptr, which run needs for shared_from_this.
std::shared_ptr<HealthCheck> HealthCheck::create(cluster::controller::ClusterCtl ctl,
                                                 HealthCheckCfg cfg, cluster_map::Nodes nodes) {
  return std::shared_ptr<HealthCheck>(
      new HealthCheck(std::move(ctl), std::move(cfg), std::move(nodes)));
}

// Both tasks hold a shared pointer and so keep this object alive while either runs. They run on
// separate strands, so table access goes through lock_ and pause state through pause_mutex_.
void HealthCheck::run(asio::any_io_executor workers,
                      core::channel::UnboundedReceiver<Event> events) {
  asio::co_spawn(asio::make_strand(workers), test_task(shared_from_this()), asio::detached);
  asio::co_spawn(asio::make_strand(workers), event_task(shared_from_this(), std::move(events)),
                 asio::detached);
}

asio::awaitable<std::expected<void, cluster::controller::Error>> HealthCheck::test_nodes() {
  // Held through probing and reporting, so a table change from an event waits for the whole pass.
  auto held = co_await lock_->lock();

  const auto executor = co_await asio::this_coro::executor;
  auto [results, arrived] = core::channel::unbounded<ProbeResult>();
  std::size_t started = 0;
  {
    // Only the probes keep senders: should one never run, the queue ends instead.
    auto sender = std::move(results);
    for (const auto& [id, node] : nodes_) {
      if (node.role != NodeRole::ZEB || !node.db_port)
        continue;
      asio::co_spawn(asio::make_strand(executor), probe(cfg_, node, sender), asio::detached);
      ++started;
    }
  }

  NodeSet failed;
  // Waits for as many results as probes were started. With three probed nodes of which one fails,
  // failed holds that one node; with none started, an empty set is reported.
  for (std::size_t got = 0; got < started; ++got) {
    auto result = co_await arrived.recv();
    // The queue ends once every sender is gone, and the pass then reports the failures gathered so
    // far.
    if (!result)
      break;
    if (!result->passed) {
      KLOG_WARN(kTarget, "cheking zeb on node@{} failed", result->id.value);
      failed.insert(result->id);
    }
  }
  // An error from the controller goes back to test_task, which stops on it.
  co_return ctl_.update_zeb_prob(std::move(failed));
}

asio::awaitable<void> HealthCheck::process_event(const Event& event) {
  // NodeAdded, ZebReady and ZebDown each carry the node's current address and overwrite its entry;
  // other event kinds change nothing.
  if (const auto* added = event.get_if<Event::NodeAdded>()) {
    co_await replace(added->address);
  } else if (const auto* ready = event.get_if<Event::ZebReady>()) {
    co_await replace(ready->address);
  } else if (const auto* down = event.get_if<Event::ZebDown>()) {
    co_await replace(down->address);
  } else if (const auto* removed = event.get_if<Event::NodeRemoved>()) {
    co_await remove(removed->id);
  } else if (event.get_if<Event::ElectionStarted>() != nullptr) {
    const std::lock_guard guard(pause_mutex_);
    pause_.election_started(steady_now());
    KLOG_DEBUG(kTarget, "health check paused during the election");
  } else if (event.get_if<Event::LeaderElected>() != nullptr) {
    const std::lock_guard guard(pause_mutex_);
    pause_.leader_elected();
    KLOG_DEBUG(kTarget, "health check resumed");
  }
}

bool HealthCheck::start_pass() {
  // Checking and recording share one lock, so an election event cannot fall between deciding that
  // a pass runs and marking it as run.
  const std::lock_guard guard(pause_mutex_);
  if (!pause_.pass_runs(steady_now(), cfg_->interval))
    return false;
  pause_.pass_ran();
  return true;
}

state::Time HealthCheck::skipped_pass_runs() const {
  const std::lock_guard guard(pause_mutex_);
  return pause_.skipped_pass_runs(steady_now(), cfg_->interval);
}

bool HealthCheck::electing() const {
  const std::lock_guard guard(pause_mutex_);
  return pause_.electing();
}

asio::awaitable<void> HealthCheck::replace(const NodeAddress& node) {
  auto held = co_await lock_->lock();
  nodes_.insert_or_assign(node.id, node);
}

asio::awaitable<void> HealthCheck::remove(NodeId id) {
  auto held = co_await lock_->lock();
  nodes_.erase(id);
}

asio::awaitable<void> HealthCheck::test_task(std::shared_ptr<HealthCheck> self) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      self->cfg_->interval.to_chrono());
  // Ticks keep to their schedule: those that a long pass made overdue come at once.
  for (auto due = std::chrono::steady_clock::now();; due += interval) {
    // The first tick is due at once. With a 10s interval and a pass from 0s to 25s, the ticks due
    // at 10s and 20s fire back to back, then 30s comes as planned.
    tick.expires_at(due);
    co_await tick.async_wait(asio::use_awaitable);
    if (!self->start_pass()) {
      // Paused by an election: the pass runs when the pause ends, unless the next tick is first.
      const std::chrono::steady_clock::time_point resumes = self->skipped_pass_runs();
      // The pause ends at or after the next tick, which will run the pass instead.
      if (resumes >= due + interval)
        continue;
      tick.expires_at(resumes);
      co_await tick.async_wait(asio::use_awaitable);
      // Still paused, for example by a new election, so this tick's pass is dropped.
      if (!self->start_pass())
        continue;
    }
    if (auto reported = co_await self->test_nodes(); !reported) {
      KLOG_ERROR(kTarget, "error sending healthcheck result: {}",
                 core::chain_text(reported.error()));
      // The first failed report ends the task, and no passes follow.
      co_return;
    }
  }
}

asio::awaitable<void> HealthCheck::event_task(std::shared_ptr<HealthCheck> self,
                                              core::channel::UnboundedReceiver<Event> events) {
  // Ends when the channel closes and recv yields no event.
  while (auto event = co_await events.recv())
    co_await self->process_event(*event);
}

}  // namespace tarvo::healthcheck
