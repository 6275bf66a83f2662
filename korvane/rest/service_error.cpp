/*
 * Describes the routes' errors and turns each into an HTTP answer. text gives one line per
 * alternative, cause follows the alternative's source where it has one, and debug names the
 * alternative with its source's debug form. status picks the code, and response() logs the whole
 * chain. It then answers with the status alone for the empty-answer cases, with the leader's
 * address as JSON for NotLeader, or with the chain as plain text otherwise.
 */
#include "korvane/rest/service_error.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace korvane::rest::service {

namespace {

using ClusterError = tarvo::cluster::internal::Error;

// Answers that tell the client what to do by their status alone.
bool has_empty_answer(const Error& error) {
  // LeaderNotElected (status 530) is one of them.
  if (error.get_if<Error::LeaderNotElected>() != nullptr)
    return true;
  const auto* cluster = error.get_if<Error::Cluster>();
  // Of the cluster errors only TryLater (410) and NodeStopped (531) go without a body; the rest
  // answer with their chain.
  return cluster != nullptr &&
         (cluster->source.is<ClusterError::TryLater>() ||
          cluster->source.is<ClusterError::NodeStopped>());
}

}  // namespace

std::string Error::text() const {
  return std::visit(
      core::Overloaded{
          [](const Http&) -> std::string { return "http error"; },
          [](const Serialization&) -> std::string { return "error writing the json answer"; },
          [](const Zeb&) -> std::string { return "zeb error"; },
          [](const Database&) -> std::string { return "database error"; },
          [](const RequestBody&) -> std::string { return "request body error"; },
          [](const MissingNode&) -> std::string {
            return "query string must contain 'node' parameter (integer)";
          },
          [](const ParseNode&) -> std::string { return "error parsing 'node' parameter"; },
          [](const MissingDbPort&) -> std::string {
            return "query string must contain 'db-port' parameter (integer)";
          },
          [](const ParseDbPort&) -> std::string { return "error parsing 'db-port' parameter"; },
          [](const MissingApiPort&) -> std::string {
            return "query string must contain 'api-port' parameter (integer)";
          },
          [](const ParseApiPort&) -> std::string { return "error parsing 'api-port' parameter"; },
          [](const MissingIp&) -> std::string {
            return "query string must contain 'ip' parameter (ipv4/ipv6)";
          },
          [](const ParseIp&) -> std::string { return "error parsing 'ip' parameter"; },
          [](const MissingRole&) -> std::string {
            return "query string must contain 'role' parameter [xel, zeb]";
          },
          [](const UnknownRole& e) {
            return fmt::format("unspecified 'role'({}), must be one of: 'xel', 'zeb'", e.role);
          },
          [](const Cluster&) -> std::string { return "cluster error"; },
          [](const LeaderNotElected&) -> std::string { return "leader not elected"; },
          [](const NotLeader&) -> std::string { return "not leader of cluster"; },
      },
      variant_);
}

const core::Error* Error::cause() const {
  return std::visit(
      []<class V>(const V& e) -> const core::Error* {
        if constexpr (!requires { e.source; })
          return nullptr;
        else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.source)>, core::Cause>)
          return e.source.get();
        else
          return &e.source;
      },
      variant_);
}

std::string Error::description() const {
  return qualified_name();
}

std::string Error::debug() const {
  return std::visit(
      core::Overloaded{
          [](const UnknownRole& e) { return fmt::format("UnknownRole({:?})", e.role); },
          [](const NotLeader& e) {
            return fmt::format("NotLeader({})", core::json::to_string(e.leader));
          },
          [this]<class V>(const V& e) {
            const std::string_view name = alternative_name();
            if constexpr (!requires { e.source; })
              return std::string(name);
            else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.source)>, core::Cause>)
              return fmt::format("{}({})", name, e.source->debug());
            else
              return fmt::format("{}({})", name, e.source.debug());
          },
      },
      variant_);
}

std::uint16_t Error::status() const {
  // Anything not named below, the query and body parsing errors among them, answers 420.
  return std::visit(
      core::Overloaded{
          [](const Serialization&) -> std::uint16_t { return 500; },
          [](const Cluster& e) -> std::uint16_t {
            // Example: a TryLater cluster error answers 410 with an empty body (see
            // has_empty_answer).
            if (e.source.is<ClusterError::TryLater>())
              return 410;
            if (e.source.is<ClusterError::NodeStopped>())
              return 531;
            return 500;
          },
          [](const LeaderNotElected&) -> std::uint16_t { return 530; },
          [](const NotLeader&) -> std::uint16_t { return 417; },
          [](const auto&) -> std::uint16_t { return 420; },
      },
      variant_);
}

base::Response Error::response(Error error) {
  // The chain is built once, for both the log line and the plain-text body.
  const std::string chain = core::chain_text(error);
  KLOG_ERROR("korvane::rest::service", "{}", chain);
  base::Response answer{error.status(), {}, base::Body::full()};
  // These answers keep the empty body and carry no content-type.
  if (has_empty_answer(error))
    return answer;
  if (const auto* not_leader = error.get_if<NotLeader>()) {
    answer.headers.push_back({"content-type", "application/json"});
    // The body is the leader's JSON alone, which a client can parse back as the leader's address.
    answer.body = base::Body::full(core::json::to_string(not_leader->leader));
    return answer;
  }
  answer.headers.push_back({"content-type", "text/plain"});
  // Example: POST /config with body "{" answers 420 with a text/plain body that starts "request
  // body error", followed by its cause.
  answer.body = base::Body::full(chain);
  return answer;
}

}  // namespace korvane::rest::service
