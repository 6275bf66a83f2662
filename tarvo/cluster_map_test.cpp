/*
 * Tests the cluster map's JSON writer and reader, its apply_event rules and its debug form. Most
 * cases are tables: each row names an input and either the map expected after it or a fragment of
 * the expected error. The address helper builds members whose IP, id and info id all follow from
 * one number, so expected maps can be written compactly.
 */
#include "tarvo/cluster_map.hpp"

#include <gtest/gtest.h>

#include "tarvo/cluster/events.hpp"

namespace tarvo::cluster_map {
namespace {

using cluster::events::Event;

NodeAddress address(std::uint64_t id, NodeRole role = NodeRole::ZEB,
                    std::optional<std::uint16_t> db = std::nullopt,
                    std::optional<std::uint16_t> api = std::nullopt) {
  NodeAddress a;
  a.id = NodeId{id};
  a.ip = core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, static_cast<std::uint8_t>(id)});
  a.role = role;
  a.db_port = db;
  a.api_port = api;
  a.info.id = NodeId{id};
  return a;
}

// The JSON form of address(3, NodeRole::XEL), used as a member value in the reader cases.
constexpr std::string_view kAddress3 =
    R"({"id":3,"ip":"10.0.0.3","role":"xel","db-port":null,"api-port":null,)"
    R"("info":{"id":3,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]}})";

TEST(ClusterMap, NewClusterIsTheFounderAloneAndLeading) {
  auto map = ClusterMap::new_cluster(core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, 1}),
                                     5432, 3000);
  // The expected text also fixes the field order and the decimal "1" key of the writer.
  EXPECT_EQ(core::json::to_string(map),
            R"({"leader":1,"nodes":{"1":{"id":1,"ip":"10.0.0.1","role":"zeb","db-port":5432,)"
            R"("api-port":3000,"info":{"id":1,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]}}}})");
}

TEST(ClusterMap, JsonRoundTripKeepsEveryMember) {
  ClusterMap map;
  map.leader = NodeId{2};
  map.nodes.emplace(NodeId{2}, address(2, NodeRole::ZEB, 5432, 3000));
  // An IPv6 member with a non-empty missing set makes sure the round trip keeps both the address
  // family and the set.
  NodeAddress v6 = address(12, NodeRole::XEL);
  v6.ip = *core::IpAddress::parse("fd00::c");
  v6.info.missing = NodeSet{NodeId{2}};
  map.nodes.emplace(NodeId{12}, v6);
  auto back = core::json::from_string<ClusterMap>(core::json::to_string(map));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, map);
}

TEST(ClusterMap, ApplyEvent) {
  // The map before each event: leader 1, members 1 and 2.
  ClusterMap before;
  before.leader = NodeId{1};
  before.nodes.emplace(NodeId{1}, address(1, NodeRole::ZEB, 5432, 3000));
  before.nodes.emplace(NodeId{2}, address(2));

  NodeAddress readdressed = address(2);
  readdressed.info.commit_index = LogIndex{7};
  const NodeAddress ready = address(3, NodeRole::ZEB, 5433, 3001);

  // Builds the expected map: `before` with one member added or replaced.
  auto with = [&](NodeAddress a) {
    ClusterMap m = before;
    m.nodes.insert_or_assign(a.id, a);
    return m;
  };
  // Builds the expected map: `before` with only the leader changed; leader(0) is the map with no
  // leader.
  auto leader = [&](std::uint64_t id) {
    ClusterMap m = before;
    m.leader = NodeId{id};
    return m;
  };
  // Removing node 1 also clears the leader, because node 1 led `before`.
  ClusterMap without_leader = leader(0);
  without_leader.nodes.erase(NodeId{1});
  ClusterMap without_member = before;
  without_member.nodes.erase(NodeId{2});

  struct Case {
    const char* name;
    Event event;
    ClusterMap after;
  };
  // Each case starts from `before`. Events that only add or replace members use `with`, and the
  // events listed last are expected to leave the map as it was.
  const Case cases[] = {
      {"added", Event::NodeAdded{address(3, NodeRole::XEL)}, with(address(3, NodeRole::XEL))},
      {"added again replaces", Event::NodeAdded{readdressed}, with(readdressed)},
      {"ready inserts an unknown node", Event::ZebReady{ready}, with(ready)},
      {"down replaces", Event::ZebDown{address(1)}, with(address(1))},
      {"leader removed", Event::NodeRemoved{NodeId{1}}, without_leader},
      {"member removed", Event::NodeRemoved{NodeId{2}}, without_member},
      {"unknown removed", Event::NodeRemoved{NodeId{9}}, before},
      {"election", Event::ElectionStarted{Term{4}}, leader(0)},
      {"elected without entry", Event::LeaderElected{NodeId{7}, Term{4}}, leader(7)},
      {"leader ready elsewhere", Event::LeaderReady{NodeId{2}}, before},
      {"started", Event::NodeStarted{}, before},
      {"stopped", Event::NodeStopped{}, before},
      {"new log",
       Event::NewLog{{LogIndex{3}, Term{1}, Term{0}, logs::ClusterLog::RemoveNode{NodeId{1}}}},
       before},
      {"missed", Event::NodesMissed{NodeSet{NodeId{1}}}, before},
      {"found", Event::NodesFound{NodeSet{NodeId{1}}}, before},
  };
  // The debug form is printed on failure, so a differing member can be read off the output.
  for (const auto& c : cases) {
    ClusterMap map = before;
    map.apply_event(c.event);
    EXPECT_EQ(map, c.after) << c.name << ": " << fmt::format("{:?}", map);
  }

  // Leader 9 has no entry in the map, yet removing 9 must still clear the leader.
  ClusterMap absent_leader = leader(9);
  absent_leader.apply_event(Event::NodeRemoved{NodeId{9}});
  EXPECT_EQ(absent_leader, leader(0)) << "the leader rule applies to a node outside the map";
}

TEST(ClusterMap, JsonReader) {
  const std::string a3(kAddress3);
  struct Case {
    std::string text;
    const char* error;  // nullptr when the read succeeds
  };
  // Each error is matched as a substring, so a case checks only the part of the message that it
  // names.
  const Case cases[] = {
      {R"({"leader":0,"nodes":{}})", nullptr},
      {R"({"leader":0,"nodes":{},"extra":[1,{"x":2}]})", nullptr},
      {R"([3,{"3":)" + a3 + "}]", nullptr},
      {R"({"nodes":{}})", "missing field `leader`"},
      {R"({"leader":0})", "missing field `nodes`"},
      {R"({"leader":0,"leader":1,"nodes":{}})", "duplicate field `leader`"},
      {R"({"leader":-1,"nodes":{}})", "leader: invalid value: integer `-1`, expected u64"},
      {R"({"leader":0,"nodes":[]})", "nodes: invalid type: sequence, expected a map"},
      {R"({"leader":0,"nodes":{"x":)" + a3 + "}}",
       R"(nodes.x: invalid value: string "x", expected a node identifier in decimal)"},
      {R"({"leader":0,"nodes":{"":)" + a3 + "}}", "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{"-3":)" + a3 + "}}", "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{"+3":)" + a3 + "}}", "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{" 3":)" + a3 + "}}", "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{"3.0":)" + a3 + "}}", "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{"18446744073709551616":)" + a3 + "}}",
       "a node identifier in decimal"},
      {R"({"leader":0,"nodes":{"3":{"id":3,"ip":"10.0.0.3","role":"xel","info":)"
       R"({"id":3,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]},"x":1}}})",
       "nodes.3: unknown field `x`"},
      {R"("map")", "expected struct ClusterMap"},
      {R"([0,{},1])", "expected struct ClusterMap with 2 elements"},
  };
  // A nullptr error means the text must read; otherwise the read must fail with a message
  // containing the fragment.
  for (const auto& c : cases) {
    auto map = core::json::from_string<ClusterMap>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(map) << c.text << ": " << map.error().text();
    } else {
      ASSERT_FALSE(map) << c.text;
      EXPECT_NE(map.error().text().find(c.error), std::string::npos)
          << c.text << ": " << map.error().text();
    }
  }
}

TEST(ClusterMap, JsonReaderKeysMembersAsGiven) {
  // A later duplicate key replaces the earlier entry; the key is not checked against the id.
  std::string text = R"({"leader":3,"nodes":{"3":{"id":3,"ip":"10.0.0.9","role":"zeb","info":)"
                     R"({"id":3,"ci":0,"ai":0,"mi":0,"l":0,"m":[],"mdb":[]}},"3":)" +
                     std::string(kAddress3) + R"(,"18446744073709551615":)" +
                     std::string(kAddress3) + "}}";
  auto map = core::json::from_string<ClusterMap>(text);
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->nodes.size(), 2u);
  EXPECT_EQ(map->nodes.at(NodeId{3}), address(3, NodeRole::XEL));
  // ~0 written as a 64-bit value is the key 18446744073709551615 from the text.
  EXPECT_EQ(map->nodes.at(NodeId{~std::uint64_t{0}}).id, NodeId{3});
}

TEST(ClusterMap, DebugForm) {
  ClusterMap map;
  map.leader = NodeId{1};
  // An empty member map prints as {}.
  EXPECT_EQ(fmt::format("{:?}", map), "ClusterMap { leader: NodeId(1), nodes: {} }");
  map.nodes.emplace(NodeId{1}, address(1));
  EXPECT_EQ(
      fmt::format("{:?}", map),
      fmt::format("ClusterMap {{ leader: NodeId(1), nodes: {{NodeId(1): {:?}}} }}", address(1)));
}

}  // namespace
}  // namespace tarvo::cluster_map
