// Every datagram a node receives: a status record and an Rpc, or a SystemMessage alone. Through
// them every binary form a peer sends is read: Node, NodeSet, NodeAddress, ClusterLog and the
// protocol settings inside an AppendEntry, the member map of a hello's answer.
//
// Properties: a decoded datagram encodes back to the bytes it was read from (a set or member map
// given out of order or with repeats encodes in its canonical order: then the bytes may be fewer
// or reordered, never other bytes; a duration of the protocol settings is text and comes back in
// its written form), the encoding reads back as the same value and encodes the same again; the decoder never allocates in proportion to a count the datagram states; the text
// and debug forms can be written for anything it accepts.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/overloaded.hpp"
#include "fuzz/common.hpp"
#include "tarvo/rpc.hpp"

namespace {

using tarvo::rpc::Message;
using tarvo::rpc::SystemMessage;
using Bytes = std::span<const std::uint8_t>;

// Larger than any datagram: a value read from a datagram always fits.
std::array<std::uint8_t, 1 << 17> buffer;

Bytes encoded(std::expected<std::size_t, core::binary::BufferFull> written, std::size_t offset = 0) {
  FUZZ_CHECK(written.has_value());
  return Bytes(buffer).subspan(offset, *written);
}

bool same(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// How far a re-encoding may differ from the bytes it was read from.
enum class Canonical {
  Exact,
  // Sets and member maps come out in order without repeats: fewer bytes, or the same reordered.
  Ordered,
  // Durations travel as text and come out in their written form ("60s" as "1m").
  Durations,
};

void check_reencoding(Bytes read, Bytes again, Canonical canonical) {
  if (same(read, again) || canonical == Canonical::Durations)
    return;
  FUZZ_CHECK(canonical == Canonical::Ordered);
  FUZZ_CHECK(again.size() <= read.size());
  if (again.size() == read.size()) {
    std::string a(read.begin(), read.end());
    std::string b(again.begin(), again.end());
    std::ranges::sort(a);
    std::ranges::sort(b);
    FUZZ_CHECK(a == b);
  }
}

Canonical of(const tarvo::Node& node) {
  return node.missing.empty() && node.missing_zeb.empty() ? Canonical::Exact : Canonical::Ordered;
}

Canonical of(const tarvo::rpc::Rpc& rpc) {
  const auto* append = rpc.get_if<tarvo::rpc::Rpc::AppendEntry>();
  return append != nullptr &&
                 append->entry.l.get_if<tarvo::logs::ClusterLog::UpdateConfiguration>() != nullptr
             ? Canonical::Durations
             : Canonical::Exact;
}

void check_message(Bytes input, const Message& message) {
  // Where the status record ends and the Rpc begins.
  core::binary::Reader reader(input);
  FUZZ_CHECK(reader.get<tarvo::Node>().has_value());
  const std::size_t header_end = reader.position();
  FUZZ_CHECK(reader.get<tarvo::rpc::Rpc>().has_value());
  const std::size_t rpc_end = reader.position();

  Bytes header = encoded(tarvo::rpc::encode_header(message.node, buffer));
  check_reencoding(input.first(header_end), header, of(message.node));
  const std::size_t header_size = header.size();
  Bytes rpc = encoded(
      tarvo::rpc::encode_rpc(message.rpc, std::span(buffer).subspan(header_size)), header_size);
  check_reencoding(input.subspan(header_end, rpc_end - header_end), rpc, of(message.rpc));

  // The term of the sender's last entry follows the Rpc when the sender knows it.
  std::size_t size = header_size + rpc.size();
  if (message.last_term) {
    const Bytes trailer = encoded(
        tarvo::rpc::encode_last_term(*message.last_term, std::span(buffer).subspan(size)), size);
    FUZZ_CHECK(std::ranges::equal(trailer, input.subspan(rpc_end, trailer.size())));
    size += trailer.size();
  }

  auto again = tarvo::rpc::decode_datagram(Bytes(buffer).first(size));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(std::holds_alternative<Message>(*again));
  FUZZ_CHECK(std::get<Message>(*again) == message);

  (void)fmt::format("{} {:?}", message, message);
}

void check_system(Bytes input, const SystemMessage& message) {
  core::binary::Reader reader(input);
  FUZZ_CHECK(reader.get<SystemMessage>().has_value());
  const std::size_t end = reader.position();

  Bytes again = encoded(tarvo::rpc::encode_system(message, buffer));
  const auto* map = message.get_if<SystemMessage::Map>();
  check_reencoding(input.first(end), again,
                   map != nullptr && !map->nodes.empty() ? Canonical::Ordered : Canonical::Exact);
  std::string copy(again.begin(), again.end());
  auto decoded = core::binary::decode_from<SystemMessage>(copy);
  FUZZ_CHECK(decoded.has_value() && *decoded == message);
  Bytes twice = encoded(tarvo::rpc::encode_system(*decoded, buffer));
  FUZZ_CHECK(same(fuzz::bytes(copy), twice));

  (void)fmt::format("{:?}", message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  std::optional<std::expected<tarvo::rpc::Datagram, tarvo::rpc::DatagramError>> decoded;
  {
    fuzz::HeapWatch heap;
    decoded.emplace(tarvo::rpc::decode_datagram(input));
    // A member is at least 56 bytes and takes a few hundred in memory; nothing else grows.
    FUZZ_CHECK(heap.bounded(size, 16, 16 * 1024));
  }
  if (!decoded->has_value()) {
    (void)decoded->error().error.text();
    return 0;
  }
  std::visit(core::Overloaded{
                 [&](const Message& m) { check_message(input, m); },
                 [&](const SystemMessage& m) { check_system(input, m); },
             },
             **decoded);
  return 0;
}
