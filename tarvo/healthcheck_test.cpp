#include "tarvo/healthcheck.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace tarvo::healthcheck {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using cluster::commands::Command;
using cluster::events::Event;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // generous: nothing here should take more than a few seconds
constexpr const char* kTarget = "tarvo::healthcheck";

const core::IpAddress kLoopback(std::array<std::uint8_t, 4>{127, 0, 0, 1});

NodeAddress zeb(std::uint64_t id, std::optional<std::uint16_t> db_port,
                core::IpAddress ip = kLoopback) {
  NodeAddress node{NodeId{id}, ip, NodeRole::ZEB};
  if (db_port) {
    node.db_port = db_port;
    node.api_port = 8080;
  }
  return node;
}

NodeAddress xel(std::uint64_t id, std::uint16_t port) {
  NodeAddress node{NodeId{id}, kLoopback, NodeRole::XEL};
  node.db_port = port;
  return node;
}

cluster_map::Nodes table(std::initializer_list<NodeAddress> nodes) {
  cluster_map::Nodes out;
  for (const auto& node : nodes)
    out.emplace(node.id, node);
  return out;
}

HealthCheckCfg settings(core::Duration interval,
                        core::Duration probe_limit = core::Duration::seconds(3)) {
  return HealthCheckCfg{"zeb", "korvane", interval, probe_limit};
}

// A loopback port that nothing listens on: connections to it are refused, as to a stopped
// server.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A server that takes connections and never says a word, like one that hangs.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return port_; }
  // Later connections are refused; the open ones stay.
  void stop_listening() { acceptor_.close(); }

  // Waits until a client has connected, and keeps the connection open.
  bool wait_for_client() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (!ec) {
        clients_.push_back(std::move(socket));
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::vector<tcp::socket> clients_;
};

// A call that hangs ends the test program rather than leaving it waiting.
template <class T>
T await(core::Runtime& rt, asio::awaitable<T> call) {
  auto result = asio::co_spawn(rt.workers(), std::move(call), asio::use_future);
  if (result.wait_for(kBound) != std::future_status::ready) {
    fmt::print(stderr, "a call to the health check did not end within {}s\n", kBound.count());
    std::abort();
  }
  return result.get();
}

// The controller handed to the check, and the command queue behind it that the test reads.
struct Reports {
  explicit Reports(std::pair<core::channel::UnboundedSender<Command>,
                             core::channel::UnboundedReceiver<Command>>
                       queue = core::channel::unbounded<Command>())
      : ctl(std::move(queue.first)), commands(std::move(queue.second)) {}

  // The next reported set, or nullopt when none came within `limit`.
  std::optional<NodeSet> next(std::chrono::milliseconds limit = kBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      while (auto command = commands->try_recv()) {
        if (auto* report = std::get_if<Command::UpdateZebProb>(&command->variant()))
          return std::move(report->missing_zeb);
        ADD_FAILURE() << "the check sent a command other than UpdateZebProb";
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // How many reports come within `span`.
  int count(std::chrono::milliseconds span) {
    int n = 0;
    for (const auto until = std::chrono::steady_clock::now() + span;
         std::chrono::steady_clock::now() < until;) {
      while (auto command = commands->try_recv())
        ++n;
      std::this_thread::sleep_for(2ms);
    }
    return n;
  }

  cluster::controller::ClusterCtl ctl;
  std::optional<core::channel::UnboundedReceiver<Command>> commands;
};

// A check started on the runtime, with the sending end of its event queue.
struct Running {
  Running(core::Runtime& rt, Reports& reports, HealthCheckCfg cfg, cluster_map::Nodes nodes,
          std::pair<core::channel::UnboundedSender<Event>,
                    core::channel::UnboundedReceiver<Event>>
              queue = core::channel::unbounded<Event>())
      : check(HealthCheck::create(reports.ctl, std::move(cfg), std::move(nodes))),
        events(std::move(queue.first)) {
    check->run(rt.workers(), std::move(queue.second));
  }

  std::shared_ptr<HealthCheck> check;
  std::optional<core::channel::UnboundedSender<Event>> events;
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  return texts;
}

TEST(HealthCheck, FirstPassProbesTheDatabaseNodesWithAPortAndReportsThoseThatFailed) {
  const std::uint16_t refused = closed_port();
  struct Case {
    const char* what;
    cluster_map::Nodes nodes;
    NodeSet report;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"no nodes", {}, {}, {}},
      {"listeners and databases without a port are never probed",
       table({xel(2, refused), zeb(3, std::nullopt)}),
       {},
       {}},
      {"each failed database node is reported and logged",
       table({zeb(1, refused), xel(2, refused), zeb(3, std::nullopt), zeb(4, refused)}),
       {NodeId{1}, NodeId{4}},
       {"cheking zeb on node@1 failed", "cheking zeb on node@4 failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::log::Capture logs;
    core::Runtime rt;
    Reports reports;
    // An interval far beyond the test: the report can only come from the pass that runs at once.
    Running running(rt, reports, settings(core::Duration::seconds(3600)), c.nodes);
    EXPECT_EQ(reports.next(), c.report);
    EXPECT_EQ(sorted(logs.messages(kTarget)), c.warnings);
  }
}

TEST(HealthCheck, EventsKeepTheProbedTableCurrent) {
  const std::uint16_t refused = closed_port();
  core::Runtime rt;
  Reports reports;
  auto check = HealthCheck::create(reports.ctl, settings(core::Duration::seconds(3600)),
                                   table({zeb(1, refused)}));
  struct Step {
    const char* what;
    std::optional<Event> event;
    NodeSet report;
  };
  const std::vector<Step> steps{
      {"the table given at creation", std::nullopt, {NodeId{1}}},
      {"a known node added again replaces its entry", Event::NodeAdded{zeb(1, std::nullopt)}, {}},
      {"a database made ready is probed", Event::ZebReady{zeb(3, refused)}, {NodeId{3}}},
      {"removing a node the table lacks changes nothing", Event::NodeRemoved{NodeId{9}},
       {NodeId{3}}},
      {"a database down is no longer probed", Event::ZebDown{zeb(3, std::nullopt)}, {}},
      {"a listener added is not probed", Event::NodeAdded{xel(5, refused)}, {}},
      {"ready again", Event::ZebReady{zeb(3, refused)}, {NodeId{3}}},
      {"a removed node is no longer probed", Event::NodeRemoved{NodeId{3}}, {}},
      {"other events leave the table alone", Event::LeaderReady{NodeId{1}}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.event)
      await(rt, check->process_event(*step.event));
    EXPECT_TRUE(await(rt, check->test_nodes()).has_value());
    EXPECT_EQ(reports.next(), step.report);
  }

  await(rt, check->process_event(Event::ElectionStarted{Term{4}}));
  EXPECT_TRUE(check->electing());
  await(rt, check->process_event(Event::NodesMissed{NodeSet{NodeId{1}}}));
  EXPECT_TRUE(check->electing());
  await(rt, check->process_event(Event::LeaderElected{NodeId{2}, Term{4}}));
  EXPECT_FALSE(check->electing());
}

// The pause rule alone, on a 5 s interval: which due passes run, and when a skipped one runs.
TEST(ElectionPause, PausesPassesForOneIntervalOfAnElectionAtMost) {
  const auto interval = core::Duration::seconds(5);
  const auto t = [](int ms) { return state::Time{std::chrono::milliseconds{ms}}; };
  ElectionPause pause;
  EXPECT_TRUE(pause.pass_runs(t(0), interval)) << "no election";

  pause.election_started(t(1000));
  EXPECT_FALSE(pause.pass_runs(t(1000), interval));
  EXPECT_FALSE(pause.pass_runs(t(5999), interval));
  EXPECT_EQ(pause.skipped_pass_runs(t(3000), interval), t(6000));
  // Rounds that follow each other and leaders elected in between do not stretch the pause.
  pause.leader_elected();
  EXPECT_TRUE(pause.pass_runs(t(2000), interval)) << "a leader is elected";
  pause.election_started(t(2500));
  EXPECT_FALSE(pause.pass_runs(t(5000), interval));
  EXPECT_TRUE(pause.pass_runs(t(6000), interval)) << "the election has run a whole interval";

  // A pass that ran ends the pause: the next election begins a new one.
  pause.pass_ran();
  EXPECT_TRUE(pause.pass_runs(t(6500), interval)) << "the election still runs, paused enough";
  pause.election_started(t(7000));
  EXPECT_FALSE(pause.pass_runs(t(11'999), interval));
  EXPECT_TRUE(pause.pass_runs(t(12'000), interval));
}

TEST(HealthCheck, AnElectionPausesThePassesForOneIntervalAtMost) {
  core::Runtime rt;
  Reports reports;
  Running running(rt, reports, settings(core::Duration::millis(1000)),
                  table({zeb(1, closed_port())}));
  ASSERT_EQ(reports.next(), NodeSet{NodeId{1}});

  running.events->send(Event::ElectionStarted{Term{2}});
  ASSERT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + kBound;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (running.check->electing())
        return true;
    }
    return false;
  }());
  // The tick due a second after the first pass comes while the election has run less than an
  // interval; the pass it skipped runs once it has, though no leader is elected.
  const auto paused = std::chrono::steady_clock::now();
  EXPECT_EQ(reports.count(700ms), 0);
  EXPECT_EQ(reports.next(), NodeSet{NodeId{1}});
  EXPECT_GE(std::chrono::steady_clock::now() - paused, 900ms);
  EXPECT_TRUE(running.check->electing());
}

// A probe that gets no answer holds its pass up no longer than two tries of the probe limit.
void expect_fails_at_the_limit(const NodeAddress& node) {
  const auto limit = core::Duration::millis(300);
  core::log::Capture logs;
  core::Runtime rt;
  Reports reports;
  const std::uint16_t refused = closed_port();
  const auto started = std::chrono::steady_clock::now();
  Running running(rt, reports, settings(core::Duration::seconds(3600), limit),
                  table({node, zeb(7, refused)}));
  // Far less than a connection attempt takes to give up by itself.
  EXPECT_EQ(reports.next(5s), (NodeSet{node.id, NodeId{7}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * limit.to_chrono());
  // The refused probe is not tried again.
  EXPECT_EQ(sorted(logs.messages(kTarget)),
            sorted({"cheking zeb on node@7 failed",
                    fmt::format("cheking zeb on node@{} failed", node.id.value),
                    fmt::format("no answer from zeb on node@{} within 300ms: probing it once more",
                                node.id.value)}));

  auto probed = await(rt, settings(core::Duration::seconds(1), limit).test_node(node));
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().text(),
            fmt::format("no answer from {} port {} within 300ms", node.ip, *node.db_port));
}

TEST(HealthCheck, AServerThatNeverAnswersFailsItsProbeAtTheLimit) {
  SilentServer server;
  expect_fails_at_the_limit(zeb(2, server.port()));
}

TEST(HealthCheck, ABlackHoledAddressFailsItsProbeAtTheLimit) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  // A link whose far end is down swallows every packet, and without ARP nothing tells the
  // sender: connection attempts to its subnet get no answer at all.
  (void)udp::testing::ip("link add hcbh0 type veth peer name hcbh1");
  // The test process keeps its namespace for every later test, which must not see the link.
  struct Removed {
    ~Removed() { (void)udp::testing::ip("link del hcbh0"); }
  } removed;
  (void)udp::testing::ip("addr add 10.254.7.1/24 dev hcbh0");
  ASSERT_TRUE(udp::testing::ip("link set hcbh0 arp off up"));
  expect_fails_at_the_limit(zeb(2, 5432, core::IpAddress(std::array<std::uint8_t, 4>{10, 254, 7, 2})));
}

// Silence is no proof that a database is down: on a network that loses packets every try of
// one connection's handshake may be lost. The second try's outcome is the probe's; here the
// server took the first connection without a word and then stopped listening.
TEST(HealthCheck, AProbeWithoutAnAnswerIsTriedOnceMore) {
  const auto limit = core::Duration::millis(300);
  SilentServer server;
  core::Runtime rt;
  const HealthCheckCfg cfg = settings(core::Duration::seconds(1), limit);
  const NodeAddress node = zeb(2, server.port());  // the probe holds it by reference
  const auto started = std::chrono::steady_clock::now();
  auto probed = asio::co_spawn(rt.workers(), cfg.test_node(node), asio::use_future);
  ASSERT_TRUE(server.wait_for_client());
  server.stop_listening();
  ASSERT_EQ(probed.wait_for(kBound), std::future_status::ready);
  const auto result = probed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text().find("no answer"), std::string::npos) << result.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, limit.to_chrono());
}

TEST(HealthCheck, PassesThatFellDueDuringALongPassFollowItAtOnce) {
  SilentServer server;
  core::Runtime rt;
  Reports reports;
  // The first pass waits out the limit on the silent server, five intervals.
  Running running(rt, reports,
                  settings(core::Duration::millis(300), core::Duration::millis(1500)),
                  table({zeb(2, server.port())}));
  ASSERT_TRUE(server.wait_for_client());
  // The first pass holds the table; the removal waits for it and goes before the next pass.
  running.events->send(Event::NodeRemoved{NodeId{2}});
  ASSERT_EQ(reports.next(), NodeSet{NodeId{2}});
  // On a schedule that did not catch up, the next pass would come one interval later.
  EXPECT_GE(reports.count(250ms), 3);
}

TEST(HealthCheck, AFailedReportEndsThePassesAndTheCheckGoesWithItsTasks) {
  core::log::Capture logs;
  core::Runtime rt;
  Reports reports;
  std::weak_ptr<HealthCheck> gone;
  {
    Running running(rt, reports, settings(core::Duration::millis(20)), {});
    gone = running.check;
    ASSERT_EQ(reports.next(), NodeSet{});
    reports.commands.reset();  // the cluster task is gone
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.messages(kTarget),
              std::vector<std::string>{"error sending healthcheck result: node is stopped"});
  }
  // The event queue has ended with `running`; nothing else keeps the check.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!gone.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone.expired());
}

// ---------------------------------------------------------------------------------------------
// Against a real server, on a testbed host (tests/system/test_healthcheck.py runs these).

struct Host {
  std::string install;  // the ZEB installation
  std::string data;     // a data directory of ours
  core::IpAddress ip;   // this host's address, where its server listens on 5432

  static std::expected<Host, std::string> from_environment() {
    const char* install = std::getenv("KORVANE_TESTBED_INSTALL");
    const char* dir = std::getenv("KORVANE_TESTBED_DIR");
    const char* address = std::getenv("KORVANE_TESTBED_ADDRESS");
    if (install == nullptr || dir == nullptr || address == nullptr)
      return std::unexpected(
          "runs on a testbed host only: KORVANE_TESTBED_INSTALL, KORVANE_TESTBED_DIR and "
          "KORVANE_TESTBED_ADDRESS are not all set (tests/system/test_healthcheck.py sets them)");
    auto ip = core::IpAddress::parse(address);
    if (!ip)
      return std::unexpected(std::string("KORVANE_TESTBED_ADDRESS is no address: ") + address);
    return Host{install, std::string(dir) + "/healthcheck", *ip};
  }

  bool control(std::vector<std::string> args) const {
    auto status = core::process::run({install + "/bin/" + args.front(),
                                      std::vector<std::string>(args.begin() + 1, args.end())});
    return status && status->success();
  }
  bool bootstrap() const {
    std::filesystem::remove_all(data);
    return control({"zeb_bootstrap", "-D", data});
  }
  bool start() const { return control({"zeb_ctl", "-D", data, "-o", "\"-p 5432\"", "start"}); }
  bool stop() const { return control({"zeb_ctl", "-D", data, "stop"}); }
};

std::string effective_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

TEST(HealthCheckServer, ARunningServerPassesAndAStoppedOneIsReportedUntilItRunsAgain) {
  auto host = Host::from_environment();
  if (!host)
    GTEST_SKIP() << host.error();
  ASSERT_TRUE(host->bootstrap());
  ASSERT_TRUE(host->start());

  core::log::Capture logs;
  core::Runtime rt;
  Reports reports;
  // The database that the installation makes for the admin user.
  HealthCheckCfg cfg{effective_user(), "zeb", core::Duration::millis(200)};
  Running running(rt, reports, cfg, table({zeb(1, 5432, host->ip)}));
  EXPECT_EQ(reports.next(), NodeSet{});

  ASSERT_TRUE(host->stop());
  std::optional<NodeSet> report;
  do
    report = reports.next();
  while (report && report->empty());
  EXPECT_EQ(report, NodeSet{NodeId{1}});
  // A stopped server refuses at once: its first probe reports it, with no second try.
  for (const auto& message : logs.messages(kTarget))
    EXPECT_EQ(message.find("probing it once more"), std::string::npos) << message;

  ASSERT_TRUE(host->start());
  do
    report = reports.next();
  while (report && !report->empty());
  EXPECT_EQ(report, NodeSet{});  // the empty report clears the failure
  EXPECT_TRUE(host->stop());
}

}  // namespace
}  // namespace tarvo::healthcheck
