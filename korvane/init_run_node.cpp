// run_node: the run loop wired to the local server, the local probe, the health check, the peer
// client, the marker file and the process exit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "core/duration.hpp"
#include "core/log.hpp"
#include "korvane/cli.hpp"
#include "korvane/init.hpp"
#include "korvane/init_run.hpp"
#include "korvane/main_flow.hpp"
#include "korvane/zeb/control.hpp"
#include "tarvo/healthcheck.hpp"
#include "tarvo/rest/client.hpp"

namespace korvane::init {
namespace {

constexpr std::string_view kTarget = "korvane::init";
constexpr core::Duration kProbeInterval = core::Duration::seconds(5);
constexpr core::Duration kHealthCheckInterval = core::Duration::seconds(5);

class NodeEffects final : public RunEffects {
 public:
  NodeEffects(core::Runtime& rt, const zeb::ZebConfig& zeb, tarvo::rest::client::ApiClient& client,
              tarvo::NodeId own)
      : rt_(rt), zeb_(zeb), client_(client), own_(own) {}
  ~NodeEffects() override { refusals_->alive = false; }

  void cluster_initialized() override { cli::cluster_initialized(); }

  boost::asio::awaitable<std::expected<void, zeb::PromoteError>> promote() override {
    return zeb_.promote(rt_.workers(), rt_.blocking());
  }

  boost::asio::awaitable<std::expected<void, core::Cause>> refuse_writes(
      core::Duration limit) override {
    auto refused = co_await zeb_.refuse_writes(rt_.workers());
    boost::asio::co_spawn(rt_.main(), accept_writes_after(limit, ++refusals_->count),
                          boost::asio::detached);
    co_return refused;
  }

  boost::asio::awaitable<std::expected<void, zeb::Error>> follow(const ClusterMap& map) override {
    return zeb_.follow(map, rt_.workers(), rt_.blocking());
  }

  boost::asio::awaitable<std::expected<void, zeb::Error>> resume_standby() override {
    return zeb_.resume_standby(rt_.blocking());
  }

  boost::asio::awaitable<std::expected<void, core::Cause>> report_down(tarvo::NodeId own) override {
    auto reported = co_await client_.node_down(own);
    if (!reported)
      co_return std::unexpected(core::make_cause(std::move(reported).error()));
    co_return std::expected<void, core::Cause>{};
  }

 private:
  // The refusals so far, and whether these effects still exist, for the waits that outlive them
  // (all on the main thread).
  struct Refusals {
    std::uint64_t count = 0;
    bool alive = true;
  };

  // Lets the server take writes again when this node still leads `limit` after its refusal
  // number `number`, and no later refusal came.
  boost::asio::awaitable<void> accept_writes_after(core::Duration limit, std::uint64_t number) {
    const auto refusals = refusals_;
    boost::asio::steady_timer wait(rt_.main(), limit.to_chrono());
    co_await wait.async_wait(boost::asio::use_awaitable);
    if (!refusals->alive || refusals->count != number || client_.map().leader != own_)
      co_return;
    KLOG_WARN(kTarget, "this node still leads {} after handing its leadership away: the local "
              "server takes writes again", limit);
    if (auto accepted = co_await zeb_.accept_writes(rt_.workers()); !accepted)
      KLOG_ERROR(kTarget, "{}", core::chain_text("cannot make the local server take writes again",
                                                 accepted.error().get()));
  }

  core::Runtime& rt_;
  const zeb::ZebConfig& zeb_;
  tarvo::rest::client::ApiClient& client_;
  tarvo::NodeId own_;
  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
};

}  // namespace

Result run_node(core::Runtime& rt, core::ring::Sender<Event> api_events,
                tarvo::cluster::controller::ClusterCtl ctl, tarvo::rest::client::ApiClient client,
                core::channel::UnboundedReceiver<Event> events, const config::Config& config,
                tarvo::NodeId id) {
  // The probe runs on a blocking thread until its first judgement that the server is down.
  auto [signal, signals] = core::channel::unbounded<Signal>();
  boost::asio::post(rt.blocking(), [zeb = config.zeb, down = signal]() mutable {
    zeb::check_zeb_health(std::move(zeb), kProbeInterval);
    down.send(Signal::DatabaseDown);
  });

  auto [health_events, health_rx] = core::channel::unbounded<Event>();
  tarvo::healthcheck::HealthCheck::create(
      ctl, {.user = config.zeb.admin_user, .dbname = "korvane", .interval = kHealthCheckInterval},
      client.map().nodes)
      ->run(rt.workers(), std::move(health_rx));

  NodeEffects effects(rt, config.zeb, client, id);
  // A named value: g++ 12 destroys a brace-initialised temporary argument of an awaited call
  // twice.
  RunLoop loop{std::move(api_events),
               std::move(health_events),
               std::move(ctl),
               std::move(events),
               std::move(signals),
               std::move(signal),
               client.map(),
               id};
  const Ending ending = co_await run_loop(std::move(loop), effects);
  switch (ending) {
    case Ending::NodeStopped:
      break;
    case Ending::QueueEnded:
      co_return std::unexpected(Error::stopped());
    case Ending::Fatal:
      main_flow::end_process(main_flow::kFailureStatus);
  }
  co_return std::expected<void, Error>{};
}

}  // namespace korvane::init
