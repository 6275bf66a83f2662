/*
 * Tests the cluster command layer without a running cluster. They check each internal Error's
 * text, description, cause and debug form. They check NewNode and ClusterInfo JSON in field order,
 * with reordered keys plus an unknown key, and as an array. They cover NewNode's debug text and
 * which commands fail_if_write consumes. Finally, ClusterCtl's handling of reply and commit
 * answers is exercised against a fake task that is driven on a local io_context, including the
 * case where the task's receiver has been dropped.
 */
#include "tarvo/cluster/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/state/node.hpp"

namespace tarvo::cluster {
namespace {

using commands::ClusterInfo;
using commands::Command;
using commands::LogId;
using commands::NewNode;
using controller::ClusterCtl;
using internal::Error;

core::IpAddress ip(std::uint8_t last) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
}

// Each row pairs an Error with its display text and its "Error :: Name" description. The checks
// after the loop cover causes and the debug form.
TEST(ClusterError, TextsDescriptionsAndCauses) {
  struct Case {
    Error error;
    std::string text;
    std::string description;
  };
  const std::vector<Case> cases{
      {Error::PushLog{state::node::StateError::NotLeader{}}, "error while pushing log to state",
       "Error :: PushLog"},
      {Error::ApplyLog{state::node::StateError::NotLeader{}, LogIndex{5}},
       "error while applying log(#5) to state", "Error :: ApplyLog"},
      {Error::MissingPayload{LogIndex{4}, Term{2}}, "missing payload error (log index: 4, term: 2)",
       "Error :: MissingPayload"},
      {Error::NodeNotFound{NodeId{3}}, "node@3 not in cluster", "Error :: NodeNotFound"},
      {Error::NodeAlreadyInCluster{NodeId{3}}, "node@3 already in cluster",
       "Error :: NodeAlreadyInCluster"},
      {Error::NodeIpAlreadyInCluster{ip(7)}, "node with ip 10.0.0.7 already in cluster",
       "Error :: NodeIpAlreadyInCluster"},
      {Error::CannotRemoveSelf{}, "trying to remove leader", "Error :: CannotRemoveSelf"},
      {Error::CannotDownSelf{}, "trying to zeb-down leader", "Error :: CannotDownSelf"},
      {Error::ZebExpected{}, "node is not zeb", "Error :: ZebExpected"},
      {Error::NodeIsNotZebReady{NodeId{4}}, "zeb ready node required",
       "Error :: NodeIsNotZebReady"},
      {Error::AlreadyLeader{}, "our node is leader already", "Error :: AlreadyLeader"},
      {Error::CannotSetLeaderToMissingNode{}, "cannot set leader to missing node",
       "Error :: CannotSetLeaderToMissingNode"},
      {Error::NotLeader{}, "node is not leader", "Error :: NotLeader"},
      {Error::NodeStopped{}, "node is stopped", "Error :: NodeStopped"},
      {Error::TryLater{}, "log is not commited", "Error :: TryLater"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
  }
  // PushLog wraps a StateError as its cause, so chain_text adds a "Caused by:" line with the
  // cause's own text.
  const Error push = Error::PushLog{state::node::StateError::NotLeader{}};
  ASSERT_NE(push.cause(), nullptr);
  EXPECT_EQ(push.cause()->text(), "current node is not leader node");
  EXPECT_EQ(core::chain_text(push),
            "error while pushing log to state\nCaused by:\n  -> current node is not leader node");
  // Errors that wrap nothing, such as NodeNotFound, report a null cause.
  EXPECT_EQ(Error(Error::NodeNotFound{NodeId{3}}).cause(), nullptr);
  EXPECT_EQ(Error(Error::TryLater{}).debug(), "TryLater");
  EXPECT_EQ(Error(Error::NodeNotFound{NodeId{3}}).debug(), "NodeNotFound { id: NodeId(3) }");
}

// Builds a two-entry log, LeaderReady at index 1 and AddNode of node 3 at index 2. The map comes
// from new_cluster and the config is left default, so every field has a value to round-trip.
NewNode sample_new_node() {
  NewNode node;
  node.node_id = NodeId{3};
  node.term = Term{1};
  node.applied_index = LogIndex{2};
  node.logs = {
      {LogIndex{1}, Term{1}, Term{0}, logs::ClusterLog::LeaderReady{NodeId{1}}},
      {LogIndex{2}, Term{1}, Term{1}, logs::ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip(3)}}};
  node.map = cluster_map::ClusterMap::new_cluster(ip(1), 5432, 8080);
  return node;
}

TEST(NewNodeJson, RoundTripsInAnyKeyOrderAndAsArray) {
  const NewNode node = sample_new_node();
  const std::string json = core::json::to_string(node);
  // Keys are written in field order under their hyphenated JSON names.
  EXPECT_TRUE(json.starts_with(R"({"node-id":3,"term":1,"applied-index":2,"logs":[)")) << json;
  EXPECT_EQ(core::json::from_string<NewNode>(json), node);

  auto doc = core::json::parse(json);
  ASSERT_TRUE(doc);
  auto members = doc->members();
  // Reassembles the same object with its keys reversed, behind an unknown "extra" key that must be
  // skipped. Each slice runs from a key to the comma before the key that followed it originally.
  // For example, "config" (i = 0) runs up to the closing brace, and "map" runs up to
  // ",\"config\":".
  std::reverse(members.begin(), members.end());
  std::string reordered = "{\"extra\":[1,2],";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto start = json.find("\"" + members[i].first + "\":");
    std::size_t end = json.size() - 1;
    if (i > 0) {
      end = json.find(",\"" + members[i - 1].first + "\":");
    }
    reordered += json.substr(start, end - start) + (i + 1 < members.size() ? "," : "}");
  }
  EXPECT_EQ(core::json::from_string<NewNode>(reordered), node) << reordered;

  // Array form: the first three values are written out, then the text after "logs": (7 chars) is
  // kept. The ",\"map\":" (7) and ",\"config\":" (10) prefixes become plain commas, and the
  // closing brace becomes ']'.
  std::string array = "[3,1,2," + json.substr(json.find("\"logs\":") + 7);
  array.replace(array.find(",\"map\":"), 7, ",");
  array.replace(array.find(",\"config\":"), 10, ",");
  array.back() = ']';
  EXPECT_EQ(core::json::from_string<NewNode>(array), node) << array;
}

TEST(NewNodeJson, RefusesMissingRepeatedAndShortInput) {
  const std::string json = core::json::to_string(sample_new_node());
  // Two of six keys present; the error names the first missing required key, applied-index.
  auto missing = core::json::from_string<NewNode>(R"({"node-id":3,"term":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("applied-index"), std::string::npos)
      << missing.error().text();
  // Prepending "term":1 to the full object makes "term" appear twice.
  auto twice = core::json::from_string<NewNode>("{\"term\":1," + json.substr(1));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field"), std::string::npos);
  // Only two of the six values in field order, so reading must fail.
  auto short_array = core::json::from_string<NewNode>("[3,1]");
  EXPECT_FALSE(short_array);
}

TEST(ClusterInfoJson, RoundTrips) {
  const NewNode node = sample_new_node();
  // The config is left default; the JSON starts with ClusterInfo's own field order, without
  // node-id.
  const ClusterInfo info{Term{4}, LogIndex{2}, node.logs, {}};
  const std::string json = core::json::to_string(info);
  EXPECT_TRUE(json.starts_with(R"({"term":4,"applied-index":2,"logs":[)")) << json;
  EXPECT_EQ(core::json::from_string<ClusterInfo>(json), info);
}

TEST(NewNodeDebug, NamesItsFields) {
  // "{:?}" selects the debug form that the formatter builds from the field names.
  const std::string text = fmt::format("{:?}", sample_new_node());
  EXPECT_TRUE(
      text.starts_with("NewNode { node_id: NodeId(3), term: Term(1), "
                       "applied_index: LogIndex(2), logs: ["))
      << text;
  EXPECT_NE(text.find("map: ClusterMap"), std::string::npos);
  EXPECT_NE(text.find("config: Config"), std::string::npos);
}

// ZebReady, RemoveNode, SetLeader and UpdateConfig share the LogId reply type, so they are built
// through one factory list. AddNode is checked on its own because its reply carries NewNode.
TEST(FailIfWrite, RefusesFiveWritesAndHandsBackTheRest) {
  const std::vector<std::function<Command(commands::Reply<LogId>, commands::CommitReply)>> refused{
      [](auto r, auto c) {
        return Command::ZebReady{NodeId{2}, 1, 2, std::move(r), std::move(c)};
      },
      [](auto r, auto c) {
        return Command::RemoveNode{NodeId{2}, std::move(r), std::move(c)};
      },
      [](auto r, auto c) {
        return Command::SetLeader{NodeId{2}, std::move(r), std::move(c)};
      },
      [](auto r, auto c) {
        return Command::UpdateConfig{{}, std::move(r), std::move(c)};
      },
  };
  for (const auto& make : refused) {
    auto [reply, answer] = core::channel::oneshot<std::expected<LogId, Error>>();
    auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
    // An empty result means the command was consumed, after its reply and commit were answered.
    EXPECT_FALSE(std::move(make(std::move(reply), std::move(commit))).fail_if_write());
    auto got = answer.try_recv();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().is<Error::TryLater>());
    // The commit channel did receive a value, and that value is an empty optional.
    EXPECT_EQ(committed.try_recv(),
              std::optional<std::optional<Term>>(std::in_place, std::nullopt));
  }
  {
    auto [reply, answer] = core::channel::oneshot<std::expected<NewNode, Error>>();
    auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
    EXPECT_FALSE(
        Command(Command::AddNode{ip(5), NodeRole::ZEB, std::move(reply), std::move(commit)})
            .fail_if_write());
    auto got = answer.try_recv();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().is<Error::TryLater>());
  }
  auto [reply, answer] = core::channel::oneshot<std::expected<LogId, Error>>();
  auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
  // ZebDown is a write but is not refused. It comes back as alternative 3 (Stop 0, AddNode 1,
  // ZebReady 2, ZebDown 3) with its reply untouched.
  auto back =
      Command(Command::ZebDown{NodeId{2}, std::move(reply), std::move(commit)}).fail_if_write();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index(), 3u);
  EXPECT_FALSE(answer.try_recv());
  EXPECT_TRUE(Command(Command::Stop{}).fail_if_write());
  EXPECT_TRUE(Command(Command::UpdateZebProb{{}}).fail_if_write());
}

// A stand-in for the cluster task that answers each write as `answer` says.
template <class Answer>
boost::asio::awaitable<void> fake_task(core::channel::UnboundedReceiver<Command> commands,
                                       Answer answer) {
  // Runs the callback on each received command until recv yields nothing; unanswered channels die
  // with the command.
  while (auto command = co_await commands.recv())
    answer(*command);
}

// Drives the io_context on the test thread in slices of at most 100 ms until the spawned call
// finishes. restart lets run_one_for work again after the context has stopped for lack of work.
template <class T>
std::expected<T, Error> run(boost::asio::io_context& io,
                            boost::asio::awaitable<std::expected<T, Error>> call) {
  auto result = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return result.get();
}

TEST(ClusterCtl, WriteWaitsForBothAnswers) {
  boost::asio::io_context io;
  auto [tx, rx] = core::channel::unbounded<Command>();
  ClusterCtl ctl(std::move(tx));
  // Later set to nothing to act as an entry replaced by another leader's.
  std::optional<Term> commit_answer = Term{3};
  boost::asio::co_spawn(
      io,
      fake_task(std::move(rx),
                [&](Command& command) {
                  if (auto* down = std::get_if<Command::ZebDown>(&command.variant())) {
                    if (down->id == NodeId{9}) {
                      down->reply.send(std::unexpected(Error::NodeNotFound{down->id}));
                      return;  // the commit channel is dropped unanswered
                    }
                    down->reply.send(LogId{LogIndex{4}, Term{2}});
                    down->commit.send(commit_answer);
                  }
                }),
      boost::asio::detached);

  // Reply and commit both answered, so the write returns the reply's LogId.
  EXPECT_EQ(run(io, ctl.zeb_down(NodeId{2})), (LogId{LogIndex{4}, Term{2}}));
  auto refused = run(io, ctl.zeb_down(NodeId{9}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::NodeNotFound>());
  commit_answer = std::nullopt;
  // The append succeeded but the commit reports a replacement, which ClusterCtl turns into
  // TryLater.
  auto replaced = run(io, ctl.zeb_down(NodeId{2}));
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is<Error::TryLater>());
  // A command answered by nobody: its channels are dropped.
  auto dropped = run(io, ctl.remove_node(NodeId{2}));
  ASSERT_FALSE(dropped);
  // The fake task ignores RemoveNode, so both of its channels drop unanswered and the controller
  // reports NodeStopped.
  EXPECT_TRUE(dropped.error().is<Error::NodeStopped>());
}

TEST(ClusterCtl, EveryOperationFailsWithNodeStoppedOnceTheTaskIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = core::channel::unbounded<Command>();
  ClusterCtl ctl(std::move(tx));
  { auto gone = std::move(rx); }
  auto stopped = [](const auto& result) {
    return !result && result.error().template is<Error::NodeStopped>();
  };
  EXPECT_TRUE(stopped(run(io, ctl.add_node(ip(2), NodeRole::XEL))));
  EXPECT_TRUE(stopped(run(io, ctl.zeb_ready(NodeId{2}, 1, 2))));
  EXPECT_TRUE(stopped(run(io, ctl.set_leader(NodeId{2}))));
  EXPECT_TRUE(stopped(run(io, ctl.leader_ready(NodeId{2}))));
  EXPECT_TRUE(stopped(run(io, ctl.update_config({}))));
  EXPECT_TRUE(stopped(run(io, ctl.get_map())));
  EXPECT_TRUE(stopped(run(io, ctl.get_config())));
  EXPECT_TRUE(stopped(run(io, ctl.get_cluster_info())));
  // update_zeb_prob is called without run, since it returns its result directly and carries no
  // answer channel.
  EXPECT_TRUE(stopped(ctl.update_zeb_prob({})));
}

}  // namespace
}  // namespace tarvo::cluster
