// run_node with its real probe, health check and peer client; the local server is an
// installation that does not exist, so the probe judges it down at once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "korvane/init.hpp"
#include "korvane/zeb/control.hpp"
#include "tarvo/rest/client.hpp"

namespace korvane::init {
namespace {

using tarvo::NodeId;
using tarvo::cluster::commands::Command;
using Event = tarvo::cluster::events::Event;

class RunNode : public testing::Test {
 protected:
  RunNode() {
    config_.zeb.path = "/nonexistent/zeb";
    config_.zeb.pgdata = "/nonexistent/data";
    config_.zeb.replica_pwd = "pw";
    // The probe starts at once, as after a start-up's status check.
    config_.zeb.health_check->DISABLE_HEALTH_CHECK = false;
  }

  // Two members without database ports, so the health check's passes probe nobody.
  tarvo::cluster_map::ClusterMap map(std::uint64_t leader) {
    tarvo::cluster_map::ClusterMap map{NodeId{leader}, {}};
    for (std::uint64_t id : {1, 2}) {
      tarvo::NodeAddress node;
      node.id = NodeId{id};
      node.ip = *core::IpAddress::parse("127.0.0.1");
      node.role = tarvo::NodeRole::ZEB;
      map.nodes[node.id] = node;
    }
    return map;
  }

  // Runs run_node as node 2 until it returns; `drive` feeds the event queue meanwhile.
  std::optional<std::expected<void, Error>> run(
      std::uint64_t leader,
      std::function<boost::asio::awaitable<void>(core::channel::UnboundedSender<Event>)> drive) {
    auto [events, events_rx] = core::channel::unbounded<Event>();
    auto [api, api_rx] = core::ring::channel<Event>(128);
    api_rx_.emplace(std::move(api_rx));
    tarvo::cluster::controller::ClusterCtl ctl(commands_);
    tarvo::rest::client::ApiClient client(rt_.workers(), map(leader));
    std::optional<std::expected<void, Error>> result;
    boost::asio::co_spawn(rt_.main(),
                          run_node(rt_, std::move(api), ctl, std::move(client),
                                   std::move(events_rx), config_, NodeId{2}),
                          [&](std::exception_ptr, std::expected<void, Error> r) { result = r; });
    boost::asio::co_spawn(rt_.main(), drive(std::move(events)), boost::asio::detached);
    rt_.main().run();
    return result;
  }

  core::Runtime rt_{1};
  config::Config config_;
  std::pair<core::channel::UnboundedSender<Command>, core::channel::UnboundedReceiver<Command>>
      command_queue_ = core::channel::unbounded<Command>();
  core::channel::UnboundedSender<Command>& commands_ = command_queue_.first;
  std::optional<core::ring::Receiver<Event>> api_rx_;
};

// Waits until `message` was logged by the run loop, for at most a few seconds.
boost::asio::awaitable<void> logged(const core::log::Capture& capture, std::string message) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    for (const auto& record : capture.messages("korvane::init"))
      if (record == message)
        co_return;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

TEST_F(RunNode, OnTheLeaderTheDownJudgementIsIgnoredAndEventsGoOnUntilTheNodeStops) {
  core::log::Capture capture;
  const std::string ignored =
      "ZEB server seems to be down on the leader: ignored, no longer probed";
  // The health check was started with the map's nodes: its first pass reports nobody. The pass
  // runs on the workers, so the node is stopped only once its report has arrived.
  std::optional<Command> command;
  auto result =
      run(2, [&](core::channel::UnboundedSender<Event> events) -> boost::asio::awaitable<void> {
        co_await logged(capture, ignored);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int waited = 0; !command && waited < 1000; ++waited) {
          command = command_queue_.second.try_recv();
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        events.send(Event::NodeStarted{});
        events.send(Event::NodeStopped{});
      });
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(capture.messages("korvane::init"), std::vector<std::string>{ignored});
  EXPECT_EQ(api_rx_->try_recv(), Event(Event::NodeStarted{}));
  EXPECT_EQ(api_rx_->try_recv(), Event(Event::NodeStopped{}));

  ASSERT_TRUE(command) << "no report of the health check's first pass within 10 s";
  auto* report = std::get_if<Command::UpdateZebProb>(&command->variant());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->missing_zeb, tarvo::NodeSet{});
}

TEST_F(RunNode, TheEndOfTheEventQueueIsStopped) {
  auto result = run(
      2, [](core::channel::UnboundedSender<Event>) -> boost::asio::awaitable<void> { co_return; });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), Error::Kind::Stopped);
}

TEST_F(RunNode, DownDuringAnElectionEndsTheProcessWithStatus255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run(0, [](core::channel::UnboundedSender<Event> events) -> boost::asio::awaitable<void> {
          // Keeps the queue open: only the probe can end this node.
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          timer.expires_after(std::chrono::seconds(30));
          co_await timer.async_wait(boost::asio::use_awaitable);
          events.send(Event::NodeStopped{});
        });
      },
      testing::ExitedWithCode(255), "ZEB server seems to be down, exiting...");
}

}  // namespace
}  // namespace korvane::init
