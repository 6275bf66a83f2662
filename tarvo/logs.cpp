#include "tarvo/logs.hpp"
#include "core/overloaded.hpp"

#include <array>
#include <string>

namespace {

using tarvo::logs::ClusterLog;

using core::Overloaded;

// The JSON keys, in the order of ClusterLog::Variant.
constexpr std::array<std::string_view, std::variant_size_v<ClusterLog::Variant>> kKeys = {
    "AL", "AN", "ZebDown", "RN", "UC", "CL", "LR"};
constexpr std::string_view kZebReadyKeys[] = {"id", "db", "api"};

}  // namespace

fmt::format_context::iterator fmt::formatter<ClusterLog>::format(const ClusterLog& log,
                                                                 fmt::format_context& ctx) const {
  auto out = ctx.out();
  if (debug) {
    return log.visit(Overloaded{
        [&](const ClusterLog::AddNode& v) {
          return fmt::format_to(out, "AddNode({:?}, {:?}, {})", v.id, v.role, v.ip);
        },
        [&](const ClusterLog::ZebReady& v) {
          return fmt::format_to(out, "ZebReady {{ id: {:?}, db_port: {}, api_port: {} }}", v.id,
                                v.db_port, v.api_port);
        },
        [&](const ClusterLog::ZebDown& v) { return fmt::format_to(out, "ZebDown({:?})", v.id); },
        [&](const ClusterLog::RemoveNode& v) {
          return fmt::format_to(out, "RemoveNode({:?})", v.id);
        },
        [&](const ClusterLog::UpdateConfiguration& v) {
          return fmt::format_to(out, "UpdateConfiguration({:?})", v.config);
        },
        [&](const ClusterLog::SetLeader& v) {
          return fmt::format_to(out, "SetLeader({:?}, {:?})", v.id, v.term);
        },
        [&](const ClusterLog::LeaderReady& v) {
          return fmt::format_to(out, "LeaderReady({:?})", v.id);
        },
    });
  }
  return log.visit(Overloaded{
      [&](const ClusterLog::AddNode& v) {
        return fmt::format_to(out, "add-{}@{} {}", v.role, v.id, v.ip);
      },
      [&](const ClusterLog::ZebReady& v) { return fmt::format_to(out, "zeb-ready@{}", v.id); },
      [&](const ClusterLog::ZebDown& v) { return fmt::format_to(out, "zeb-down@{}", v.id); },
      [&](const ClusterLog::RemoveNode& v) { return fmt::format_to(out, "remove-node@{}", v.id); },
      [&](const ClusterLog::UpdateConfiguration&) {
        return fmt::format_to(out, "update-configuration");
      },
      [&](const ClusterLog::SetLeader&) { return fmt::format_to(out, "set-leader"); },
      [&](const ClusterLog::LeaderReady&) { return fmt::format_to(out, "leader-ready"); },
  });
}

namespace core::binary {

void Codec<ClusterLog>::encode(Writer& w, const ClusterLog& log) {
  w.variant(static_cast<std::uint32_t>(log.index()));
  log.visit(Overloaded{
      [&](const ClusterLog::AddNode& v) {
        w.put(v.id);
        w.put(v.role);
        w.put(v.ip);
      },
      [&](const ClusterLog::ZebReady& v) {
        w.put(v.id);
        w.u16(v.db_port);
        w.u16(v.api_port);
      },
      [&](const ClusterLog::ZebDown& v) { w.put(v.id); },
      [&](const ClusterLog::RemoveNode& v) { w.put(v.id); },
      [&](const ClusterLog::UpdateConfiguration& v) { w.put(v.config); },
      [&](const ClusterLog::SetLeader& v) {
        w.put(v.id);
        w.put(v.term);
      },
      [&](const ClusterLog::LeaderReady& v) { w.put(v.id); },
  });
}

std::expected<ClusterLog, DecodeError> Codec<ClusterLog>::decode(Reader& r) {
  using tarvo::NodeId;
  switch (CORE_TRY(r.variant("ClusterLog", kKeys.size()))) {
    case 0:
      return ClusterLog::AddNode{
          .id = CORE_TRY(r.get<NodeId>()),
          .role = CORE_TRY(r.get<tarvo::NodeRole>()),
          .ip = CORE_TRY(r.get<core::IpAddress>()),
      };
    case 1:
      return ClusterLog::ZebReady{
          .id = CORE_TRY(r.get<NodeId>()),
          .db_port = CORE_TRY(r.u16("db_port")),
          .api_port = CORE_TRY(r.u16("api_port")),
      };
    case 2:
      return ClusterLog::ZebDown{CORE_TRY(r.get<NodeId>())};
    case 3:
      return ClusterLog::RemoveNode{CORE_TRY(r.get<NodeId>())};
    case 4:
      return ClusterLog::UpdateConfiguration{CORE_TRY(r.get<tarvo::state::config::Config>())};
    case 5:
      return ClusterLog::SetLeader{
          .id = CORE_TRY(r.get<NodeId>()),
          .term = CORE_TRY(r.get<tarvo::Term>()),
      };
    default:
      return ClusterLog::LeaderReady{CORE_TRY(r.get<NodeId>())};
  }
}

}  // namespace core::binary

namespace core::tree {

namespace {

// Element i of a tuple variant's array.
template <class T>
std::expected<T, Error> element(std::span<const Node> items, std::size_t i) {
  auto v = read<T>(items[i]);
  if (!v)
    return std::unexpected(std::move(v).error().within(std::to_string(i)));
  return v;
}

std::expected<ClusterLog, Error> variant_value(std::size_t index, const Node& value) {
  using tarvo::NodeId;
  switch (index) {
    case 0: {
      auto items = CORE_TRY(tuple(value, 3, "tuple variant ClusterLog::AddNode"));
      return ClusterLog::AddNode{
          .id = CORE_TRY(element<NodeId>(items, 0)),
          .role = CORE_TRY(element<tarvo::NodeRole>(items, 1)),
          .ip = CORE_TRY(element<core::IpAddress>(items, 2)),
      };
    }
    case 1: {
      auto r = CORE_TRY(Record::open(
          value, {"struct variant ClusterLog::ZebReady", kZebReadyKeys, Unknown::Skip}));
      return ClusterLog::ZebReady{
          .id = CORE_TRY(r.required<NodeId>(0)),
          .db_port = CORE_TRY(r.required<std::uint16_t>(1)),
          .api_port = CORE_TRY(r.required<std::uint16_t>(2)),
      };
    }
    case 2:
      return ClusterLog::ZebDown{CORE_TRY(read<NodeId>(value))};
    case 3:
      return ClusterLog::RemoveNode{CORE_TRY(read<NodeId>(value))};
    case 4:
      return ClusterLog::UpdateConfiguration{CORE_TRY(read<tarvo::state::config::Config>(value))};
    case 5: {
      auto items = CORE_TRY(tuple(value, 2, "tuple variant ClusterLog::SetLeader"));
      return ClusterLog::SetLeader{
          .id = CORE_TRY(element<NodeId>(items, 0)),
          .term = CORE_TRY(element<tarvo::Term>(items, 1)),
      };
    }
    default:
      return ClusterLog::LeaderReady{CORE_TRY(read<NodeId>(value))};
  }
}

}  // namespace

// Only the object of one variant key: no variant of ClusterLog is a bare name.
std::expected<ClusterLog, Error> Read<ClusterLog>::from(const Node& node) {
  if (!node.is_mapping())
    return std::unexpected(Error::invalid_type(node, "enum ClusterLog"));
  if (node.members().size() != 1) {
    return std::unexpected(
        Error::invalid_length(node.members().size(), "a map with one variant identifier"));
  }
  const auto& [key, value] = node.members().front();
  auto known = std::find(kKeys.begin(), kKeys.end(), key);
  if (known == kKeys.end()) {
    std::string list;
    for (auto k : kKeys)
      list += fmt::format("{}`{}`", list.empty() ? "" : ", ", k);
    return std::unexpected(Error(
        fmt::format("unknown variant `{}`, expected variant identifier, one of {}", key, list)));
  }
  auto log = variant_value(static_cast<std::size_t>(known - kKeys.begin()), value);
  if (!log)
    return std::unexpected(std::move(log).error().within(key));
  return log;
}

}  // namespace core::tree

namespace core::json {

void Write<ClusterLog>::to(Writer& w, const ClusterLog& log) {
  w.begin_object();
  w.key(kKeys[log.index()]);
  log.visit(Overloaded{
      [&](const ClusterLog::AddNode& v) {
        w.begin_array();
        w.value(v.id);
        w.value(v.role);
        w.value(v.ip);
        w.end_array();
      },
      [&](const ClusterLog::ZebReady& v) {
        w.begin_object();
        w.field("id", v.id);
        w.field("db", v.db_port);
        w.field("api", v.api_port);
        w.end_object();
      },
      [&](const ClusterLog::ZebDown& v) { w.value(v.id); },
      [&](const ClusterLog::RemoveNode& v) { w.value(v.id); },
      [&](const ClusterLog::UpdateConfiguration& v) { w.value(v.config); },
      [&](const ClusterLog::SetLeader& v) {
        w.begin_array();
        w.value(v.id);
        w.value(v.term);
        w.end_array();
      },
      [&](const ClusterLog::LeaderReady& v) { w.value(v.id); },
  });
  w.end_object();
}

}  // namespace core::json

// --- Log ---------------------------------------------------------------------------------------

namespace {

using tarvo::logs::Log;

constexpr std::string_view kLogKeys[] = {"index", "term", "prev-log-term", "payload"};

}  // namespace

fmt::format_context::iterator fmt::formatter<Log>::format(const Log& log,
                                                          fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "Log {{ index: {:?}, term: {:?}, prev_log_term: {:?}, payload: {:?} }}",
                        log.index, log.term, log.prev_log_term, log.payload);
}

namespace core::tree {

std::expected<Log, Error> Read<Log>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct Log", kLogKeys, Unknown::Skip}));
  return Log{
      .index = CORE_TRY(r.required<tarvo::LogIndex>(0)),
      .term = CORE_TRY(r.required<tarvo::Term>(1)),
      .prev_log_term = CORE_TRY(r.required<tarvo::Term>(2)),
      .payload = CORE_TRY(r.required<tarvo::logs::ClusterLog>(3)),
  };
}

}  // namespace core::tree

namespace core::json {

void Write<Log>::to(Writer& w, const Log& log) {
  w.begin_object();
  w.field(kLogKeys[0], log.index);
  w.field(kLogKeys[1], log.term);
  w.field(kLogKeys[2], log.prev_log_term);
  w.field(kLogKeys[3], log.payload);
  w.end_object();
}

}  // namespace core::json
