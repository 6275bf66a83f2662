/*
 * Checks each Event alternative against fixed strings for its plain text, JSON and stream name,
 * all in one table. Further tests cover the text of a ZebReady whose ports are absent, and the
 * debug form. Helpers build addresses whose info carries the same id, and whose other info fields
 * keep their defaults unless a case sets them.
 */
#include "tarvo/cluster/events.hpp"

#include <gtest/gtest.h>

namespace tarvo::cluster::events {
namespace {

using logs::ClusterLog;
using logs::Log;

core::IpAddress ip(std::string_view text) {
  // The parse result is dereferenced unchecked, so every address text used here must parse.
  return *core::IpAddress::parse(text);
}

// Both ports default to absent and serialize as null; info.id mirrors id, and the other info
// fields keep defaults (0 and empty lists in the JSON).
NodeAddress address(std::uint64_t id, NodeRole role, std::string_view at,
                    std::optional<std::uint16_t> db = std::nullopt,
                    std::optional<std::uint16_t> api = std::nullopt) {
  NodeAddress a;
  a.id = NodeId{id};
  a.ip = ip(at);
  a.role = role;
  a.db_port = db;
  a.api_port = api;
  a.info.id = NodeId{id};
  return a;
}

TEST(Event, TextJsonAndStreamNameOfEveryVariant) {
  NodeAddress added = address(5, NodeRole::XEL, "10.0.0.7");
  // Sets the three indexes that appear as "ci":4, "ai":4 and "mi":4 in added_json.
  added.info.commit_index = added.info.applied_index = added.info.minimum_index = LogIndex{4};
  const std::string added_json =
      R"({"id":5,"ip":"10.0.0.7","role":"xel","db-port":null,"api-port":null,)"
      R"("info":{"id":5,"ci":4,"ai":4,"mi":4,"l":0,"m":[],"mdb":[]}})";
  // The same address serves NodeAdded and ZebReady, which shows that NodeAdded's text drops the
  // ports while its JSON keeps them.
  const NodeAddress ready = address(3, NodeRole::ZEB, "fd00::3", 5432, 3000);
  const std::string ready_json =
      R"({"id":3,"ip":"fd00::3","role":"zeb","db-port":5432,"api-port":3000,)"
      R"("info":{"id":3,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]}})";
  const NodeAddress down = address(3, NodeRole::ZEB, "fd00::3");
  const std::string down_json =
      R"({"id":3,"ip":"fd00::3","role":"zeb","db-port":null,"api-port":null,)"
      R"("info":{"id":3,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]}})";
  // The third field is the previous log term, 0 as for every NewLog, and the payload is a default
  // Config.
  const Log update{LogIndex{9}, Term{2}, Term{0},
                   ClusterLog::UpdateConfiguration{state::config::Config{}}};
  // The whole default Config is expected in the payload, so changing any default breaks this
  // string.
  const std::string update_json =
      R"({"index":9,"term":2,"prev-log-term":0,"payload":{"UC":{"node-timeout":"3s",)"
      R"("pre-voting-timeout":"4s","leader-voting-timeout":"30s","heartbeat-interval":"1s",)"
      R"("replication-factor":0,"quorum-replication":false,"replication-retry-interval":"2s",)"
      R"("autoremove-enabled":false,"autoremove-minimum":5,"remove-interval":"30s",)"
      R"("set-leader-timeout":"30s"}}})";

  struct Case {
    Event event;
    std::string text;
    std::string json;
    std::string_view stream;
  };
  // Each case pairs one event with its expected text, JSON and stream name; both NodeAdded cases
  // share "add-node".
  const Case cases[] = {
      {Event::NodeStarted{}, "node started", "null", "start-node"},
      {Event::NodeStopped{}, "node stopped", "null", "stop-node"},
      {Event::NodeAdded{added}, "added xel node@5 10.0.0.7", added_json, "add-node"},
      {Event::NodeAdded{ready}, "added zeb node@3 fd00::3", ready_json, "add-node"},
      {Event::ZebReady{ready}, "zeb@3 is ready with db-port=5432, api-port=3000", ready_json,
       "zeb-ready"},
      {Event::ZebDown{down}, "zeb@3 id down", down_json, "zeb-down"},
      {Event::NodeRemoved{NodeId{4}}, "node@4 removed from cluster", "4", "remove-node"},
      {Event::NewLog{update}, "new log@9 added at term#2: update-configuration", update_json,
       "new-log"},
      {Event::NewLog{Log{LogIndex{1}, Term{1}, Term{0}, ClusterLog::RemoveNode{NodeId{5}}}},
       "new log@1 added at term#1: remove-node@5",
       R"({"index":1,"term":1,"prev-log-term":0,"payload":{"RN":5}})", "new-log"},
      {Event::ElectionStarted{Term{8}}, "leader election started at term#8", "8", "start-election"},
      {Event::LeaderElected{NodeId{12}, Term{3}}, "leader@12 elected at term#3", "[12,3]",
       "leader-elected"},
      {Event::LeaderReady{NodeId{2}}, "leader#2 is ready", "2", "leader-ready"},
      {Event::NodesMissed{NodeSet{NodeId{4}}}, "missed nodes: 4", "[4]", "nodes-missed"},
      {Event::NodesFound{NodeSet{NodeId{5}, NodeId{2}}}, "found nodes: 2,5", "[2,5]",
       "nodes-found"},
  };
  // The stream name check also guards the order of kStreamNames against the variant's order.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.event), c.text);
    // Streaming the text after each failing check shows which case failed.
    EXPECT_EQ(core::json::to_string(c.event), c.json) << c.text;
    EXPECT_EQ(c.event.stream_name(), c.stream) << c.text;
  }
}

TEST(Event, ZebReadyTextSurvivesMissingPorts) {
  Event event = Event::ZebReady{address(3, NodeRole::ZEB, "10.0.0.3")};
  // Both ports absent give "none" in each place rather than a failed format.
  EXPECT_EQ(fmt::format("{}", event), "zeb@3 is ready with db-port=none, api-port=none");
}

TEST(Event, DebugFormNamesTheVariant) {
  // An alternative with no fields prints its bare name, with no parentheses.
  EXPECT_EQ(fmt::format("{:?}", Event(Event::NodeStopped{})), "NodeStopped");
  EXPECT_EQ(fmt::format("{:?}", Event(Event::LeaderElected{NodeId{3}, Term{7}})),
            "LeaderElected(NodeId(3), Term(7))");
  EXPECT_EQ(fmt::format("{:?}", Event(Event::NodesMissed{NodeSet{NodeId{4}}})),
            "NodesMissed(NodeSet({4}))");
}

}  // namespace
}  // namespace tarvo::cluster::events
