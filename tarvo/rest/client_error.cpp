/*
 * Formats the REST client's Error variant for people and for error chains. text() gives a one-line
 * message per alternative, cause() exposes the wrapped core::Error so a chain printer can walk to
 * it, description() returns the qualified name, and debug() prints a struct-like dump. Each method
 * dispatches with std::visit over variant_ through core::Overloaded. text() names every
 * alternative, so adding one needs a branch there; cause() and debug() end in a generic lambda
 * that takes the rest.
 */
#include <fmt/format.h>

#include <string_view>

#include "core/duration.hpp"
#include "core/overloaded.hpp"
#include "tarvo/rest/client.hpp"

namespace tarvo::rest::client {

namespace {

using core::Overloaded;

// Bridges std::chrono milliseconds to core's duration formatter, so GaveUp's elapsed time reads
// the same in text() and debug().
std::string duration_text(std::chrono::milliseconds ms) {
  return core::format_duration(core::Duration::millis(static_cast<std::uint64_t>(ms.count())));
}

}  // namespace

std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const IO&) -> std::string { return "tcp error"; },
          [](const Exchange&) -> std::string { return "http error"; },
          [](const ReadBody&) -> std::string { return "error reading http response body"; },
          [](const BadRequest& e) { return fmt::format("received 420 Bad Request: {}", e.reason); },
          [](const Deserialize&) -> std::string { return "response deserialization error"; },
          [](const LeaderIsListener& e) {
            return fmt::format("received listener as leader. node@{} with ip {}", e.node, e.ip);
          },
          [](const ZebReady&) -> std::string { return "error after zeb-ready request"; },
          [](const GaveUp& e) {
            return fmt::format("no final answer from the cluster after {} attempts in {}",
                               e.attempts, duration_text(e.elapsed));
          },
      },
      variant_);
}

// ZebReady holds its source by value, so its address is returned, while GaveUp's last error may be
// null. For any other alternative the requires-expression picks e.source.get() only when that
// member exists, and alternatives without it report no cause.
const core::Error* Error::cause() const {
  return std::visit(Overloaded{
                        [](const ZebReady& e) -> const core::Error* { return &e.source; },
                        [](const GaveUp& e) -> const core::Error* { return e.last.get(); },
                        []<class V>(const V& e) -> const core::Error* {
                          if constexpr (requires { e.source.get(); })
                            return e.source.get();
                          else
                            return nullptr;
                        },
                    },
                    variant_);
}

// Tests expect strings such as "Error :: BadRequest" here.
std::string Error::description() const {
  return qualified_name();
}

// The doubled braces print literal braces, and {:?} prints the reason and node in fmt's escaped
// debug form. Nested errors print through their own debug(), and an empty pointer prints None.
std::string Error::debug() const {
  const std::string_view name = alternative_name();
  return std::visit(
      Overloaded{
          [&](const BadRequest& e) { return fmt::format("{} {{ reason: {:?} }}", name, e.reason); },
          [&](const LeaderIsListener& e) {
            return fmt::format("{} {{ node: {:?}, ip: {} }}", name, e.node, e.ip);
          },
          [&](const ZebReady& e) {
            return fmt::format("{} {{ source: {} }}", name, e.source.debug());
          },
          [&](const GaveUp& e) {
            return fmt::format("{} {{ attempts: {}, elapsed: {}, last: {} }}", name, e.attempts,
                               duration_text(e.elapsed), e.last ? e.last->debug() : "None");
          },
          [&]<class V>(const V& e) {
            // This branch is instantiated for every alternative not named above, so each of those
            // must carry a nullable pointer-like source member.
            return fmt::format("{} {{ source: {} }}", name, e.source ? e.source->debug() : "None");
          },
      },
      variant_);
}

}  // namespace tarvo::rest::client
