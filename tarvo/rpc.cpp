/*
 * Converts the consensus RPC types into log entries, into a hand-written binary wire form and into
 * text. A datagram is either a Node header, an Rpc and an optional last term, or a bare
 * SystemMessage. decode_datagram tries the header first and, if that fails, rereads the bytes as a
 * SystemMessage. The encode_fields overloads and Codec<Rpc>::decode must agree field by field. The
 * formatters give a short text form, or a field-by-field form in debug mode. delivery_order orders
 * messages by sender, then by the natural order of their Rpc, then by commit index.
 */
#include "tarvo/rpc.hpp"

#include <compare>
#include <concepts>
#include <utility>
#include <variant>

namespace tarvo::rpc {

using logs::Log;

// pli is kept one below the log's index, and to_log adds the one back: index 7 becomes pli 6,
// which becomes index 7 again.
AppendEntry AppendEntry::from_log(Log log) {
  return AppendEntry{
      .pli = log.index - 1, .plt = log.prev_log_term, .lt = log.term, .l = std::move(log.payload)};
}

Log AppendEntry::to_log() const& {
  return Log{.index = pli + 1, .term = lt, .prev_log_term = plt, .payload = l};
}

// The rvalue overload moves the payload out and leaves `l` moved-from; the const& overload copies
// it.
Log AppendEntry::to_log() && {
  return Log{.index = pli + 1, .term = lt, .prev_log_term = plt, .payload = std::move(l)};
}

// Every Rpc alternative carries a `term` field, so one generic lambda serves all of them.
Term Rpc::term() const {
  return visit([](const auto& rpc) { return rpc.term; });
}

const Message& RpcEvent::message() const {
  return std::visit([](const auto& event) -> const Message& { return event.message; }, variant_);
}

std::string_view RpcEvent::stream_name() const {
  return std::holds_alternative<Sent>(variant_) ? "rpc-sent" : "rpc-received";
}

namespace {

// Returns the number of bytes written, or BufferFull when `out` is too small for the value.
template <class T>
std::expected<std::size_t, core::binary::BufferFull> encode(const T& value,
                                                            std::span<std::uint8_t> out) {
  core::binary::Writer w(out);
  w.put(value);
  return w.finish();
}

}  // namespace

// The encoders are called in the order header, rpc and, optionally, last term, which is the order
// decode_datagram reads them back.
std::expected<std::size_t, core::binary::BufferFull> encode_header(const Node& status,
                                                                   std::span<std::uint8_t> out) {
  return encode(status, out);
}

std::expected<std::size_t, core::binary::BufferFull> encode_rpc(const Rpc& rpc,
                                                                std::span<std::uint8_t> out) {
  return encode(rpc, out);
}

std::expected<std::size_t, core::binary::BufferFull> encode_system(const SystemMessage& message,
                                                                   std::span<std::uint8_t> out) {
  return encode(message, out);
}

// If the Node header fails, the whole input is retried as a SystemMessage. When both fail, the
// header's error is reported, not the SystemMessage one. After a good header, a bad Rpc fails with
// Stage::Rpc.
std::expected<Datagram, DatagramError> decode_datagram(std::span<const std::uint8_t> bytes) {
  using Result = std::expected<Datagram, DatagramError>;
  core::binary::Reader reader(bytes);
  auto status = reader.get<Node>();
  if (!status) {
    // A fresh reader is needed because `reader` has already consumed the bytes of the failed
    // header attempt.
    core::binary::Reader whole(bytes);
    auto system = whole.get<SystemMessage>();
    if (!system) {
      return std::unexpected(
          DatagramError{DatagramError::Stage::Header, std::move(status).error()});
    }
    return Result(std::in_place, std::in_place_type<SystemMessage>, std::move(*system));
  }
  auto rpc = reader.get<Rpc>();
  if (!rpc)
    return std::unexpected(DatagramError{DatagramError::Stage::Rpc, std::move(rpc).error()});
  // A missing or unreadable last term is not an error; it becomes nullopt.
  auto last_term = reader.get<Term>();
  // Built in place: a Message with an AppendEntry is a few hundred bytes.
  return Result(std::in_place, std::in_place_type<Message>, std::move(*status), std::move(*rpc),
                last_term ? std::optional<Term>(*last_term) : std::nullopt);
}

std::expected<std::size_t, core::binary::BufferFull> encode_last_term(
    Term last_term, std::span<std::uint8_t> out) {
  return encode(last_term, out);
}

namespace {

using Out = fmt::format_context::iterator;

// Shows the log index, pli + 1, as to_log does: pli 6 prints "append-entry#7::" followed by the
// payload.
Out text(Out out, const Rpc::AppendEntry& rpc) {
  return fmt::format_to(out, "append-entry#{}::{}", rpc.entry.pli + 1, rpc.entry.l);
}
Out text(Out out, const Rpc::AppendEntryReply& rpc) {
  return fmt::format_to(out, "{}#{}", rpc.success ? "append-entry-success" : "append-entry-fail",
                        rpc.index);
}
Out text(Out out, const Rpc::Heartbeat&) {
  return fmt::format_to(out, "heartbeat");
}
Out text(Out out, const Rpc::PreVote&) {
  return fmt::format_to(out, "pre-vote");
}
Out text(Out out, const Rpc::PreVoteReply& rpc) {
  return fmt::format_to(out, "{}", rpc.yes ? "pre-vote-yes" : "pre-vote-no");
}
Out text(Out out, const Rpc::LeaderVote& rpc) {
  return fmt::format_to(out, "leader-vote@{}", rpc.candidate);
}

// The binary forms are written out, like the reader below, rather than driven by the field lists:
// one of them goes into every datagram, and the generic form is measurably slower here.
using core::binary::Writer;

// Every kind writes term first, because Codec<Rpc>::decode reads the term before switching on the
// kind. The remaining fields must stay in exactly the order decode reads them.
void encode_fields(Writer& w, const Rpc::AppendEntry& rpc) {
  w.put(rpc.term);
  w.put(rpc.entry.pli);
  w.put(rpc.entry.plt);
  w.put(rpc.entry.lt);
  w.put(rpc.entry.l);
}
void encode_fields(Writer& w, const Rpc::AppendEntryReply& rpc) {
  w.put(rpc.term);
  w.boolean(rpc.success);
  w.put(rpc.index);
}
void encode_fields(Writer& w, const Rpc::Heartbeat& rpc) {
  w.put(rpc.term);
}
void encode_fields(Writer& w, const Rpc::PreVote& rpc) {
  w.put(rpc.term);
}
void encode_fields(Writer& w, const Rpc::PreVoteReply& rpc) {
  w.put(rpc.term);
  w.boolean(rpc.yes);
}
void encode_fields(Writer& w, const Rpc::LeaderVote& rpc) {
  w.put(rpc.term);
  w.put(rpc.candidate);
}

// The natural order of an Rpc and of what it carries: a variant by its kind in declaration order,
// then every record by its fields. Static members, so that the overloads, which call each other,
// all see each other.
struct NaturalOrder {
  // Numbers, identifiers, booleans, durations (by length) and addresses (IPv4 first).
  template <class T>
  requires std::three_way_comparable<T, std::strong_ordering>
  static std::strong_ordering of(const T& a, const T& b) { return a <=> b; }
  // NodeRole is compared through its underlying Value.
  static std::strong_ordering of(NodeRole a, NodeRole b) {
    return static_cast<NodeRole::Value>(a) <=> static_cast<NodeRole::Value>(b);
  }
  static std::strong_ordering of(const Rpc& a, const Rpc& b) {
    return variants(a.variant(), b.variant());
  }
  static std::strong_ordering of(const logs::ClusterLog& a, const logs::ClusterLog& b) {
    return variants(a.variant(), b.variant());
  }
  // The fold stops at the first field that is not equal and leaves that ordering in `result`.
  // Example: if the first fields tie and the second ones give less, the records compare less. If
  // all fields tie, they are equal.
  template <core::Fielded T>
  static std::strong_ordering of(const T& a, const T& b) {
    std::strong_ordering result = std::strong_ordering::equal;
    std::apply(
        [&](const auto&... field) {
          (void)(((result = of(a.*field.member, b.*field.member)) == 0) && ...);
        },
        T::fields());
    return result;
  }

  // Different alternatives are ordered by their index alone. Equal indices mean both hold the same
  // type, so std::get on `b` cannot fail.
  template <class... Ts>
  static std::strong_ordering variants(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
    if (a.index() != b.index())
      return a.index() <=> b.index();
    return std::visit(
        [&b](const auto& x) { return of(x, std::get<std::remove_cvref_t<decltype(x)>>(b)); }, a);
  }
};

}  // namespace

// Example: two Heartbeats of term 3 from the same sender tie on the first two keys, so
// commit_index decides. The other Node fields and the last term play no part, so messages
// differing only there compare equal.
std::strong_ordering delivery_order(const Message& a, const Message& b) {
  if (auto by_sender = a.node.id <=> b.node.id; by_sender != 0)
    return by_sender;
  if (auto by_rpc = NaturalOrder::of(a.rpc, b.rpc); by_rpc != 0)
    return by_rpc;
  return a.node.commit_index <=> b.node.commit_index;
}

}  // namespace tarvo::rpc

using tarvo::rpc::AppendEntry;
using tarvo::rpc::Message;
using tarvo::rpc::Rpc;
using tarvo::rpc::RpcEvent;
using tarvo::rpc::SystemMessage;

fmt::format_context::iterator fmt::formatter<AppendEntry>::format(const AppendEntry& entry,
                                                                  fmt::format_context& ctx) const {
  return core::fields::format(ctx.out(), "AppendEntry", entry);
}

fmt::format_context::iterator fmt::formatter<Rpc>::format(const Rpc& rpc,
                                                          fmt::format_context& ctx) const {
  // Debug mode prints the alternative's name and all of its fields; otherwise text() gives the
  // short form.
  if (debug) {
    return rpc.visit(
        [&](const auto& r) { return core::fields::format(ctx.out(), rpc.alternative_name(), r); });
  }
  return rpc.visit([&](const auto& r) { return tarvo::rpc::text(ctx.out(), r); });
}

fmt::format_context::iterator fmt::formatter<SystemMessage>::format(
    const SystemMessage& message, fmt::format_context& ctx) const {
  // Every SystemMessage that is not a Map is printed as "Hello".
  const auto* map = message.get_if<SystemMessage::Map>();
  if (map == nullptr)
    return fmt::format_to(ctx.out(), "Hello");
  auto out = fmt::format_to(ctx.out(), "Map {{ leader: {:?}, nodes: ", map->leader);
  out = tarvo::cluster_map::format_nodes(out, map->nodes);
  return fmt::format_to(out, " }}");
}

fmt::format_context::iterator fmt::formatter<Message>::format(const Message& message,
                                                              fmt::format_context& ctx) const {
  const tarvo::Node& node = message.node;
  if (debug)
    return fmt::format_to(ctx.out(), "Message {{ node: {:?}, rpc: {:?} }}", node, message.rpc);
  // The term comes from the Rpc, while the commit index, applied index and leader come from the
  // sender's Node.
  auto out =
      fmt::format_to(ctx.out(), "from @{} {} [term:{} ci:{} ai:{} leader:@{}", node.id, message.rpc,
                     message.rpc.term(), node.commit_index, node.applied_index, node.leader);
  // The missing list is only shown when it is not empty.
  if (!node.missing.empty())
    out = fmt::format_to(out, " missing=@{}", node.missing);
  return fmt::format_to(out, "]");
}

fmt::format_context::iterator fmt::formatter<RpcEvent>::format(const RpcEvent& event,
                                                               fmt::format_context& ctx) const {
  if (!debug)
    return fmt::format_to(ctx.out(), "{}", event.message());
  const char* kind = std::holds_alternative<RpcEvent::Sent>(event.variant()) ? "Sent" : "Received";
  return fmt::format_to(ctx.out(), "{}({:?})", kind, event.message());
}

namespace core::binary {

// The alternative's index is written as a tag, followed by the fields from encode_fields.
void Codec<Rpc>::encode(Writer& w, const Rpc& rpc) {
  w.variant(static_cast<std::uint32_t>(rpc.index()));
  rpc.visit([&](const auto& r) { tarvo::rpc::encode_fields(w, r); });
}

std::expected<Rpc, DecodeError> Codec<Rpc>::decode(Reader& r) {
  // The term is read before the switch because every alternative encodes it first.
  auto index = CORE_TRY(r.variant("Rpc", std::variant_size_v<Rpc::Variant>));
  auto term = CORE_TRY(r.get<tarvo::Term>());
  switch (index) {
    case 0: {
      auto pli = CORE_TRY(r.get<tarvo::LogIndex>());
      auto plt = CORE_TRY(r.get<tarvo::Term>());
      auto lt = CORE_TRY(r.get<tarvo::Term>());
      auto l = CORE_TRY(r.get<tarvo::logs::ClusterLog>());
      return Rpc::AppendEntry{term, AppendEntry{pli, plt, lt, std::move(l)}};
    }
    case 1: {
      auto success = CORE_TRY(r.boolean("AppendEntryReply.success"));
      auto log_index = CORE_TRY(r.get<tarvo::LogIndex>());
      return Rpc::AppendEntryReply{term, success, log_index};
    }
    case 2:
      return Rpc::Heartbeat{term};
    case 3:
      return Rpc::PreVote{term};
    case 4:
      // PreVoteReply carries only the term and `yes`, so nothing follows the boolean.
      return Rpc::PreVoteReply{term, CORE_TRY(r.boolean("PreVoteReply.yes"))};
    default:  // 5
      return Rpc::LeaderVote{term, CORE_TRY(r.get<tarvo::NodeId>())};
  }
}

// Hello writes only its tag; a Map writes the leader, the member count, and then an id and address
// per member.
void Codec<SystemMessage>::encode(Writer& w, const SystemMessage& message) {
  w.variant(static_cast<std::uint32_t>(message.index()));
  const auto* map = message.get_if<SystemMessage::Map>();
  if (map == nullptr)
    return;
  w.put(map->leader);
  w.count(map->nodes.size());
  for (const auto& [id, address] : map->nodes) {
    w.put(id);
    w.put(address);
  }
}

// Tag 0 is Hello, and any other accepted tag is read as a Map.
std::expected<SystemMessage, DecodeError> Codec<SystemMessage>::decode(Reader& r) {
  auto index = CORE_TRY(r.variant("SystemMessage", std::variant_size_v<SystemMessage::Variant>));
  if (index == 0)
    return SystemMessage::Hello{};
  SystemMessage::Map map;
  map.leader = CORE_TRY(r.get<tarvo::NodeId>());
  // Every member takes bytes, so a false count fails when the input runs out.
  auto count = CORE_TRY(r.count("SystemMessage::Map members"));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto id = CORE_TRY(r.get<tarvo::NodeId>());
    auto address = CORE_TRY(r.get<tarvo::NodeAddress>());
    // insert_or_assign keeps the last address of a repeated id: ids 2 and 2 give one member with
    // the second address.
    map.nodes.insert_or_assign(id, std::move(address));
  }
  return map;
}

}  // namespace core::binary
