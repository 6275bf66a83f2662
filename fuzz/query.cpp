// The routes' readers of a request: the query string, the decimal numbers and the path id, and
// the service that answers with them. The input is a method selector byte, the request target up
// to the first line feed, and the body.
//
// Properties: every query pair is a piece of the target's query, in order, with no separator
// inside it; a number is accepted exactly when it is an optional "+" and decimal digits within
// range, with their value; a path id is the path's last segment; the service answers every
// request with a status, and a request it refuses (4xx) leaves the cluster unchanged.

#include <charconv>
#include <string>

#include "core/log.hpp"
#include "fuzz/common.hpp"
#include "korvane/rest/service_query.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace {

namespace service = korvane::rest::service;

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

template <std::unsigned_integral T>
void check_number(std::string_view text) {
  const auto parsed = service::parse_unsigned<T>(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool well_formed =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) {
    FUZZ_CHECK(!parsed.has_value());
    return;
  }
  T expected{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  if (error == std::errc::result_out_of_range) {
    FUZZ_CHECK(!parsed.has_value());
    FUZZ_CHECK(parsed.error().kind() == service::ParseIntError::Kind::PosOverflow);
    return;
  }
  FUZZ_CHECK(parsed.has_value() && *parsed == expected);
}

void check_rules(std::string_view target) {
  const std::string_view path = service::target_path(target);
  FUZZ_CHECK(target.starts_with(path));
  const auto pairs = service::query_pairs(target);
  FUZZ_CHECK(pairs.has_value() == (target.find('?') != std::string_view::npos));
  if (pairs) {
    const std::string_view query = target.substr(path.size() + 1);
    const char* last = query.data();
    for (const auto& [key, value] : *pairs) {
      FUZZ_CHECK(inside(key, query) && inside(value, query));
      FUZZ_CHECK(key.data() >= last && value.data() == key.data() + key.size() + 1);
      FUZZ_CHECK(key.find_first_of("&=") == std::string_view::npos);
      FUZZ_CHECK(value.find_first_of("&=") == std::string_view::npos);
      last = value.data() + value.size();
      check_number<std::uint64_t>(value);
      check_number<std::uint16_t>(value);
      FUZZ_CHECK(service::first_value(*pairs, key).has_value());
    }
  }
  if (auto id = service::path_id(target)) {
    FUZZ_CHECK(path.ends_with(*id));
    FUZZ_CHECK(id->find('/') == std::string_view::npos);
    check_number<std::uint64_t>(*id);
  }
}

korvane::rest::testing::RouteHarness& harness() {
  static auto* h = new korvane::rest::testing::RouteHarness();
  return *h;
}

void check_service(std::uint8_t selector, std::string target, std::string body) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "DELETE", "PATCH", "OPTIONS", "PUT"};
  const std::string_view path = service::target_path(target);
  // These two reach the database and the installation directory rather than the cluster.
  if (path == "/sql/readonly" || path == "/db-config")
    return;
  auto& h = harness();
  h.cluster.map = korvane::rest::testing::two_node_map();
  h.cluster.config = {};
  h.cluster.writes.clear();
  const auto map = h.cluster.map;
  const auto answer = h.call(std::string(kMethods[selector % std::size(kMethods)]),
                             std::move(target), std::move(body));
  FUZZ_CHECK(answer.status >= 200 && answer.status <= 599);
  if (answer.status >= 400 && answer.status < 500) {
    FUZZ_CHECK(h.cluster.writes.empty());
    FUZZ_CHECK(h.cluster.map == map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  const std::size_t line_end = std::min(input.find('\n'), input.size());
  const std::string_view target = input.substr(0, line_end);
  check_rules(target);
  check_service(data[0], std::string(target),
                std::string(input.substr(std::min(line_end + 1, input.size()))));
  return 0;
}
