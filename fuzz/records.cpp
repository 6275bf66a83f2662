// The JSON forms of the records that peers and clients send: log entries and their payloads,
// status and address records, the cluster map, the protocol settings, and the answers a
// joining node reads from the leader. The first byte picks the record, the rest is the text.
//
// Properties: an accepted text writes back to JSON that reads as an equal value and writes the
// same again; reading allocates in proportion to the text; the debug form can be written for
// anything accepted.

#include <fmt/format.h>

#include <string>

#include "core/json.hpp"
#include "fuzz/common.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/config.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  std::optional<std::expected<T, core::json::ReadError>> read;
  {
    fuzz::HeapWatch heap;
    read.emplace(core::json::from_string<T>(text));
    // A JSON value takes a tree node of about a hundred bytes and may be two bytes of text.
    FUZZ_CHECK(heap.bounded(text.size(), 256, 64 * 1024));
  }
  if (!read->has_value()) {
    (void)read->error().text();
    return;
  }
  const T& value = **read;
  const std::string written = core::json::to_string(value);
  auto again = core::json::from_string<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  FUZZ_CHECK(core::json::to_string(*again) == written);
}

template <class T>
void round_trip_debug(std::string_view text) {
  round_trip<T>(text);
  if (auto value = core::json::from_string<T>(text))
    (void)fmt::format("{:?}", *value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  namespace commands = tarvo::cluster::commands;
  switch (data[0] % 10) {
    case 0: round_trip_debug<tarvo::logs::ClusterLog>(text); break;
    case 1: round_trip_debug<tarvo::logs::Log>(text); break;
    case 2: round_trip_debug<tarvo::Node>(text); break;
    case 3: round_trip_debug<tarvo::NodeAddress>(text); break;
    case 4: round_trip_debug<tarvo::NodeRole>(text); break;
    case 5: round_trip_debug<tarvo::NodeSet>(text); break;
    case 6: round_trip_debug<tarvo::cluster_map::ClusterMap>(text); break;
    case 7: round_trip_debug<tarvo::state::config::Config>(text); break;
    case 8: round_trip<commands::ClusterInfo>(text); break;
    case 9: round_trip_debug<commands::NewNode>(text); break;
  }
  return 0;
}
