#pragma once
// What travels between the nodes of a cluster, and the two datagram layouts:
//
//   protocol datagram   the sender's Node status record, immediately followed by one Rpc, then
//                       the Term of the sender's entry at its "ci" (absent from older senders)
//   transport datagram  one SystemMessage alone (a hello and the leader's answer)
//
// There is no kind marker, length or checksum: the receiver tells the kinds apart by decoding
// (decode_datagram). A sender encodes the status record once per batch into a header buffer and
// each Rpc into its own slot, and sends the two as one datagram (encode_header, encode_rpc);
// a transport datagram is one slot alone (encode_system). Encoding never allocates.
//
// Forms:
//   Rpc            binary 4-byte variant index, then the fields in order; text "heartbeat",
//                  "append-entry#4::leader-ready", "leader-vote@2", ... (the term is not printed)
//   SystemMessage  binary: Hello is 00 00 00 00; Map is 01 00 00 00, the leader, the member
//                  count and each member as its identifier and NodeAddress; debug only
//   Message        text "from @1 heartbeat [term:3 ci:7 ai:7 leader:@1 missing=@4]"
//   RpcEvent       text: its Message's; stream names "rpc-sent" and "rpc-received"
// Every type also has a debug form ("{:?}").

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/binary.hpp"
#include "core/fields.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/node.hpp"

namespace tarvo::rpc {

// One cluster-log entry as an AppendEntry carries it. The conversions with Log lose nothing.
struct AppendEntry {
  LogIndex pli;  // the previous entry's index: the carried entry's index minus 1
  Term plt;      // the previous entry's term: the carried entry's prev_log_term
  Term lt;       // the carried entry's own term
  logs::ClusterLog l;

  static AppendEntry from_log(logs::Log log);
  logs::Log to_log() const&;
  logs::Log to_log() &&;

  bool operator==(const AppendEntry&) const = default;

  static constexpr auto fields() {
    return std::tuple{core::field("pli", &AppendEntry::pli), core::field("plt", &AppendEntry::plt),
                      core::field("lt", &AppendEntry::lt), core::field("l", &AppendEntry::l)};
  }
};

// The kinds of protocol message; every kind carries the sender's current term.
struct RpcAlternatives {
  // The leader replicates one entry.
  struct AppendEntry {
    Term term;
    rpc::AppendEntry entry;
    bool operator==(const AppendEntry&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("term", &AppendEntry::term),
                        core::field("entry", &AppendEntry::entry)};
    }
  };
  // A follower answers an AppendEntry.
  struct AppendEntryReply {
    Term term;
    bool success = false;
    LogIndex index;
    bool operator==(const AppendEntryReply&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("term", &AppendEntryReply::term),
                        core::field("success", &AppendEntryReply::success),
                        core::field("index", &AppendEntryReply::index)};
    }
  };
  struct Heartbeat {
    Term term;
    bool operator==(const Heartbeat&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("term", &Heartbeat::term)}; }
  };
  struct PreVote {
    Term term;
    bool operator==(const PreVote&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("term", &PreVote::term)}; }
  };
  struct PreVoteReply {
    Term term;
    bool yes = false;
    bool operator==(const PreVoteReply&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("term", &PreVoteReply::term),
                        core::field("yes", &PreVoteReply::yes)};
    }
  };
  struct LeaderVote {
    Term term;
    NodeId candidate;
    bool operator==(const LeaderVote&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("term", &LeaderVote::term),
                        core::field("candidate", &LeaderVote::candidate)};
    }
  };

  // The alternative's index is its binary variant index.
  using Variant =
      std::variant<AppendEntry, AppendEntryReply, Heartbeat, PreVote, PreVoteReply, LeaderVote>;
};

// A protocol message.
class Rpc : public core::SumType<Rpc, RpcAlternatives> {
 public:
  using SumType::SumType;

  // The sender's term, whatever the kind.
  Term term() const;
};

// The kinds of transport message.
struct SystemMessageAlternatives {
  // A node that wants to join looks for the cluster.
  struct Hello {
    bool operator==(const Hello&) const = default;
  };
  // The leader's answer to a hello: the leader and members of its cluster map.
  struct Map {
    NodeId leader;
    cluster_map::Nodes nodes;
    bool operator==(const Map&) const = default;
  };

  using Variant = std::variant<Hello, Map>;
};

// A transport message: travels without a status record.
class SystemMessage : public core::SumType<SystemMessage, SystemMessageAlternatives> {
 public:
  using SumType::SumType;
};

// One protocol message with the status record of the node that sent it.
struct Message {
  Node node;
  Rpc rpc;
  // The term of the sender's entry at its "ci", written after the Rpc; nothing when the datagram
  // ends with the Rpc.
  std::optional<Term> last_term{};

  bool operator==(const Message&) const = default;
};

// The order in which the protocol messages of one pass are delivered, by the receiver and the
// simulated bus alike: the sender's id, then the Rpc in its natural order (its kind in
// declaration order, then its fields one by one in declaration order), then the sender's commit
// index.
std::strong_ordering delivery_order(const Message& a, const Message& b);

// The two kinds of item of the protocol-message queue.
struct RpcEventAlternatives {
  struct Sent {
    Message message;
    bool operator==(const Sent&) const = default;
  };
  struct Received {
    Message message;
    bool operator==(const Received&) const = default;
  };

  using Variant = std::variant<Sent, Received>;
};

// An item of the protocol-message queue.
class RpcEvent : public core::SumType<RpcEvent, RpcEventAlternatives> {
 public:
  using SumType::SumType;

  const Message& message() const;
  // "rpc-sent" or "rpc-received".
  std::string_view stream_name() const;
};

// Each encoder writes into `out` and returns the number of bytes written, or BufferFull when the
// encoding does not fit; `out` is then left partly written. None allocates.
std::expected<std::size_t, core::binary::BufferFull> encode_header(const Node& status,
                                                                   std::span<std::uint8_t> out);
std::expected<std::size_t, core::binary::BufferFull> encode_rpc(const Rpc& rpc,
                                                                std::span<std::uint8_t> out);
std::expected<std::size_t, core::binary::BufferFull> encode_system(const SystemMessage& message,
                                                                   std::span<std::uint8_t> out);

// The Term after the Rpc of a protocol datagram.
std::expected<std::size_t, core::binary::BufferFull> encode_last_term(Term last_term,
                                                                      std::span<std::uint8_t> out);

// A decoded datagram: a protocol message with its sender's status, or a transport message.
using Datagram = std::variant<Message, SystemMessage>;

// Why a datagram yields nothing. Header: no status record could be read from byte 0 and the
// whole datagram is no SystemMessage either (`error` is the status record's). Rpc: the status
// record was read but the Rpc after it was not.
struct DatagramError {
  enum class Stage { Header, Rpc };
  Stage stage;
  core::binary::DecodeError error;
};

// Reads a status record from byte 0; when that fails, the whole datagram as a SystemMessage;
// when it succeeds, an Rpc from the byte after the record, and a Term after it when four more
// bytes follow. Bytes after the values are ignored. Safe on any input.
std::expected<Datagram, DatagramError> decode_datagram(std::span<const std::uint8_t> bytes);

}  // namespace tarvo::rpc

template <>
struct fmt::formatter<tarvo::rpc::AppendEntry> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::rpc::AppendEntry& entry,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tarvo::rpc::Rpc> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::rpc::Rpc& rpc, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tarvo::rpc::SystemMessage> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::rpc::SystemMessage& message,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tarvo::rpc::Message> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::rpc::Message& message,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tarvo::rpc::RpcEvent> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::rpc::RpcEvent& event,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::binary::Codec<tarvo::rpc::Rpc> {
  static void encode(Writer& w, const tarvo::rpc::Rpc& rpc);
  static std::expected<tarvo::rpc::Rpc, DecodeError> decode(Reader& r);
};

template <>
struct core::binary::Codec<tarvo::rpc::SystemMessage> {
  static void encode(Writer& w, const tarvo::rpc::SystemMessage& message);
  static std::expected<tarvo::rpc::SystemMessage, DecodeError> decode(Reader& r);
};
