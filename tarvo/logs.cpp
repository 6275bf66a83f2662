/*
 * Implements the ClusterLog and Log conversions declared alongside them: text and debug
 * formatting, binary encoding, reading from a parsed tree, and writing JSON. ClusterLog's JSON
 * form is a one-key object whose key is kKeys at the variant's index. kKeys therefore links the
 * writer's log.index() lookup with the reader's key search, and the reader maps the found position
 * to a per-variant read in variant_value. Log reuses the ClusterLog conversions for its payload
 * field and shares kLogKeys between its reader and writer.
 */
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

}  // namespace

fmt::format_context::iterator fmt::formatter<ClusterLog>::format(const ClusterLog& log,
                                                                 fmt::format_context& ctx) const {
  auto out = ctx.out();
  // The {:?} form: ZebReady prints as a struct with field names; every other variant prints as its
  // alternative name followed by its fields in parentheses.
  if (debug) {
    return log.visit(Overloaded{
        [&](const ClusterLog::ZebReady& v) { return core::fields::format(out, "ZebReady", v); },
        [&](const auto& v) { return core::fields::format_tuple(out, log.alternative_name(), v); },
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
  // Delegates to encode_sum, which writes the alternative's index and then its fields in fields()
  // order.
  core::fields::encode_sum(w, log);
}

std::expected<ClusterLog, DecodeError> Codec<ClusterLog>::decode(Reader& r) {
  return core::fields::decode_sum<ClusterLog>(r, "ClusterLog");
}

}  // namespace core::binary

namespace core::tree {

namespace {

// The value of the variant that key `index` names: ZebReady is a struct variant, every other a
// tuple variant.
std::expected<ClusterLog, Error> variant_value(std::size_t index, const Node& value) {
  using core::fields::read_tuple;
  // Indexes follow kKeys. The default branch serves index 6, LeaderReady, since from() only passes
  // the position of a key found in kKeys. Unknown::Skip lets extra keys inside an AN object pass.
  switch (index) {
    case 0:
      return read_tuple<ClusterLog::AddNode>(value, "tuple variant ClusterLog::AddNode");
    case 1:
      return core::fields::read<ClusterLog::ZebReady>(value, "struct variant ClusterLog::ZebReady",
                                                      Unknown::Skip);
    case 2:
      return read_tuple<ClusterLog::ZebDown>(value);
    case 3:
      return read_tuple<ClusterLog::RemoveNode>(value);
    case 4:
      return read_tuple<ClusterLog::UpdateConfiguration>(value);
    case 5:
      return read_tuple<ClusterLog::SetLeader>(value, "tuple variant ClusterLog::SetLeader");
    default:
      return read_tuple<ClusterLog::LeaderReady>(value);
  }
}

}  // namespace

// Only the object of one variant key: no variant of ClusterLog is a bare name.
std::expected<ClusterLog, Error> Read<ClusterLog>::from(const Node& node) {
  if (!node.is_mapping())
    return std::unexpected(Error::invalid_type(node, "enum ClusterLog"));
  // Exactly one member is accepted: {} fails with length 0, and {"RN":5,"LR":5} fails with length
  // 2.
  if (node.members().size() != 1) {
    return std::unexpected(
        Error::invalid_length(node.members().size(), "a map with one variant identifier"));
  }
  const auto& [key, value] = node.members().front();
  // Uses exact, case-sensitive comparison, so "rn" is an unknown variant.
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
  // log.index() selects the key, so kKeys must stay in variant order.
  w.key(kKeys[log.index()]);
  log.visit(Overloaded{
      [&](const ClusterLog::ZebReady& v) { core::fields::write(w, v); },
      [&](const auto& v) { core::fields::write_tuple(w, v); },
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
  // Each CORE_TRY returns the first error. Record positions 0 to 3 refer to kLogKeys, and unknown
  // keys are skipped.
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
  // Keys are written in kLogKeys order: index, term, prev-log-term, payload.
  w.field(kLogKeys[0], log.index);
  w.field(kLogKeys[1], log.term);
  w.field(kLogKeys[2], log.prev_log_term);
  w.field(kLogKeys[3], log.payload);
  w.end_object();
}

}  // namespace core::json
