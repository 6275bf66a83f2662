/*
 * Builds, prints, reads and writes the cluster membership map. new_cluster makes the founding map
 * with node 1 as its only member and its leader. The JSON writer emits member ids as decimal
 * object keys, and the reader parses those keys back strictly through read_node_key. read_nodes
 * then stores each address under its key, so a later duplicate key replaces the earlier entry.
 * Errors found inside the member map carry the member's key and the "nodes" path.
 */
#include "tarvo/cluster_map.hpp"

#include <charconv>
#include <utility>

namespace tarvo::cluster_map {

ClusterMap ClusterMap::new_cluster(core::IpAddress ip, std::uint16_t db_port,
                                   std::uint16_t api_port) {
  constexpr NodeId kFounder{1};
  ClusterMap map;
  map.leader = kFounder;
  // operator[] creates the founder's entry, which is then filled in place.
  NodeAddress& founder = map.nodes[kFounder];
  founder.id = kFounder;
  founder.ip = ip;
  founder.role = NodeRole::ZEB;
  founder.db_port = db_port;
  founder.api_port = api_port;
  founder.info.id = kFounder;
  return map;
}

fmt::format_context::iterator format_nodes(fmt::format_context::iterator out, const Nodes& nodes) {
  // The doubled braces are fmt's escape for a literal brace.
  out = fmt::format_to(out, "{{");
  const char* separator = "";
  for (const auto& [id, address] : nodes) {
    // The separator is empty before the first member, so none leads the list.
    out = fmt::format_to(out, "{}{:?}: {:?}", separator, id, address);
    separator = ", ";
  }
  return fmt::format_to(out, "}}");
}

}  // namespace tarvo::cluster_map

namespace {

using tarvo::NodeAddress;
using tarvo::NodeId;
using tarvo::cluster_map::ClusterMap;
using tarvo::cluster_map::Nodes;

constexpr std::string_view kMapKeys[] = {"leader", "nodes"};

std::expected<NodeId, core::tree::Error> read_node_key(const std::string& key) {
  std::uint64_t id = 0;
  const char* end = key.data() + key.size();
  // from_chars into an unsigned type refuses a sign and leading spaces, and reports out-of-range
  // for 18446744073709551616. Requiring `stop == end` also refuses trailing text such as "3.0" and
  // the empty string.
  auto [stop, ec] = std::from_chars(key.data(), end, id);
  if (ec != std::errc() || stop != end) {
    return std::unexpected(core::tree::Error::invalid_value(fmt::format("string {:?}", key),
                                                            "a node identifier in decimal"));
  }
  return NodeId{id};
}

std::expected<Nodes, core::tree::Error> read_nodes(const core::tree::Node& node) {
  if (!node.is_mapping())
    return std::unexpected(core::tree::Error::invalid_type(node, "a map"));
  Nodes nodes;
  for (const auto& [key, value] : node.members()) {
    auto id = read_node_key(key);
    if (!id)
      return std::unexpected(std::move(id).error().within(key));
    auto address = core::tree::read<NodeAddress>(value);
    if (!address)
      return std::unexpected(std::move(address).error().within(key));
    // A repeated key replaces the earlier entry. The key is not checked against the address's own
    // id.
    nodes.insert_or_assign(*id, std::move(*address));
  }
  return nodes;
}

}  // namespace

fmt::format_context::iterator fmt::formatter<ClusterMap>::format(const ClusterMap& map,
                                                                 fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "ClusterMap {{ leader: {:?}, nodes: ", map.leader);
  out = tarvo::cluster_map::format_nodes(out, map.nodes);
  return fmt::format_to(out, " }}");
}

std::expected<ClusterMap, core::tree::Error> core::tree::Read<ClusterMap>::from(const Node& node) {
  // Unknown keys are skipped, and the two indexes below refer to kMapKeys.
  auto record = CORE_TRY(Record::open(node, {"struct ClusterMap", kMapKeys, Unknown::Skip}));
  ClusterMap map;
  map.leader = CORE_TRY(record.required<NodeId>(0));
  const Node* nodes = record.find(1);
  // The nodes field is read by hand through read_nodes, so its missing-field error is built here.
  if (nodes == nullptr)
    return std::unexpected(Error::missing_field(kMapKeys[1]));
  auto members = read_nodes(*nodes);
  if (!members)
    return std::unexpected(std::move(members).error().within(kMapKeys[1]));
  map.nodes = std::move(*members);
  return map;
}

void core::json::Write<ClusterMap>::to(Writer& w, const ClusterMap& map) {
  w.begin_object();
  w.field("leader", map.leader);
  w.key("nodes");
  w.begin_object();
  for (const auto& [id, address] : map.nodes) {
    // JSON object keys are strings, so each id is written in decimal; node 12 becomes the key
    // "12".
    fmt::format_int key(id.value);
    w.key(std::string_view(key.data(), key.size()));
    w.value(address);
  }
  w.end_object();
  w.end_object();
}
