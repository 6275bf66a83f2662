#include "tarvo/cluster/commands.hpp"

#include <array>
#include <string_view>

namespace tarvo::cluster::commands {

namespace {

template <class W>
bool refuse(W& write) {
  write.reply.send(std::unexpected(Error::TryLater{}));
  write.commit.send(std::nullopt);
  return true;
}

}  // namespace

std::optional<Command> Command::fail_if_write() && {
  const bool consumed = std::visit(
      []<class V>(V& command) {
        if constexpr (std::is_same_v<V, AddNode> || std::is_same_v<V, ZebReady> ||
                      std::is_same_v<V, RemoveNode> || std::is_same_v<V, SetLeader> ||
                      std::is_same_v<V, UpdateConfig>)
          return refuse(command);
        else
          return false;
      },
      variant_);
  if (consumed)
    return std::nullopt;
  return std::move(*this);
}

}  // namespace tarvo::cluster::commands

namespace {

using core::tree::Error;
using core::tree::Record;
using core::tree::Unknown;
using tarvo::cluster::commands::ClusterInfo;
using tarvo::cluster::commands::Log;
using tarvo::cluster::commands::NewNode;

constexpr std::array<std::string_view, 6> kNewNodeKeys{"node-id", "term", "applied-index",
                                                       "logs",    "map",  "config"};
constexpr std::array<std::string_view, 4> kClusterInfoKeys{"term", "applied-index", "logs",
                                                           "config"};

std::expected<std::vector<Log>, Error> read_logs(const core::tree::Node& node) {
  if (!node.is_sequence())
    return std::unexpected(Error::invalid_type(node, "a sequence"));
  std::vector<Log> logs;
  logs.reserve(node.items().size());
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    auto log = core::tree::read<Log>(node.items()[i]);
    if (!log)
      return std::unexpected(std::move(log).error().within(std::to_string(i)));
    logs.push_back(std::move(*log));
  }
  return logs;
}

std::expected<std::vector<Log>, Error> required_logs(const Record& record, std::size_t i,
                                                     std::string_view key) {
  const core::tree::Node* logs = record.find(i);
  if (logs == nullptr)
    return std::unexpected(Error::missing_field(key));
  auto read = read_logs(*logs);
  if (!read)
    return std::unexpected(std::move(read).error().within(key));
  return read;
}

void write_logs(core::json::Writer& w, const std::vector<Log>& logs) {
  w.begin_array();
  for (const Log& log : logs)
    w.value(log);
  w.end_array();
}

}  // namespace

fmt::format_context::iterator fmt::formatter<NewNode>::format(const NewNode& node,
                                                              fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(),
                            "NewNode {{ node_id: {:?}, term: {:?}, applied_index: {:?}, logs: [",
                            node.node_id, node.term, node.applied_index);
  for (std::size_t i = 0; i < node.logs.size(); ++i)
    out = fmt::format_to(out, "{}{:?}", i == 0 ? "" : ", ", node.logs[i]);
  return fmt::format_to(out, "], map: {:?}, config: {:?} }}", node.map, node.config);
}

std::expected<NewNode, Error> core::tree::Read<NewNode>::from(const Node& node) {
  auto record = CORE_TRY(Record::open(node, {"struct NewNode", kNewNodeKeys, Unknown::Skip}));
  NewNode out;
  out.node_id = CORE_TRY(record.required<tarvo::NodeId>(0));
  out.term = CORE_TRY(record.required<tarvo::Term>(1));
  out.applied_index = CORE_TRY(record.required<tarvo::LogIndex>(2));
  out.logs = CORE_TRY(required_logs(record, 3, kNewNodeKeys[3]));
  out.map = CORE_TRY(record.required<tarvo::cluster_map::ClusterMap>(4));
  out.config = CORE_TRY(record.required<tarvo::state::config::Config>(5));
  return out;
}

void core::json::Write<NewNode>::to(Writer& w, const NewNode& node) {
  w.begin_object();
  w.field(kNewNodeKeys[0], node.node_id);
  w.field(kNewNodeKeys[1], node.term);
  w.field(kNewNodeKeys[2], node.applied_index);
  w.key(kNewNodeKeys[3]);
  write_logs(w, node.logs);
  w.field(kNewNodeKeys[4], node.map);
  w.field(kNewNodeKeys[5], node.config);
  w.end_object();
}

std::expected<ClusterInfo, Error> core::tree::Read<ClusterInfo>::from(const Node& node) {
  auto record =
      CORE_TRY(Record::open(node, {"struct ClusterInfo", kClusterInfoKeys, Unknown::Skip}));
  ClusterInfo out;
  out.term = CORE_TRY(record.required<tarvo::Term>(0));
  out.applied_index = CORE_TRY(record.required<tarvo::LogIndex>(1));
  out.logs = CORE_TRY(required_logs(record, 2, kClusterInfoKeys[2]));
  out.config = CORE_TRY(record.required<tarvo::state::config::Config>(3));
  return out;
}

void core::json::Write<ClusterInfo>::to(Writer& w, const ClusterInfo& info) {
  w.begin_object();
  w.field(kClusterInfoKeys[0], info.term);
  w.field(kClusterInfoKeys[1], info.applied_index);
  w.key(kClusterInfoKeys[2]);
  write_logs(w, info.logs);
  w.field(kClusterInfoKeys[3], info.config);
  w.end_object();
}
