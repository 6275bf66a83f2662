/*
 * These functions render the task's Error variant in four forms. text gives a short message for
 * each alternative and never includes a wrapped cause. cause exposes the wrapped core::Error of
 * any alternative that has a source member, so callers can walk the chain. description gives the
 * qualified name, and debug prints the alternative's name with its fields.
 */
#include "tarvo/cluster/internal_error.hpp"
#include "core/overloaded.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tarvo::cluster::internal {

using core::Overloaded;

// Every alternative of the variant needs an overload here, otherwise the visit does not compile.
std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const UdpConfig&) -> std::string { return "udp configuration error"; },
          [](const UdpSend&) -> std::string { return "udp error, while sending"; },
          [](const UdpReceive&) -> std::string { return "udp error, while receiving"; },
          [](const UpdateAppliedIndex&) -> std::string {
            return "error while updating applied index";
          },
          [](const PushLog&) -> std::string { return "error while pushing log to state"; },
          [](const ApplyLog& e) {
            return fmt::format("error while applying log(#{}) to state", e.lsn);
          },
          [](const MissingPayload& e) {
            return fmt::format("missing payload error (log index: {}, term: {})", e.index, e.term);
          },
          [](const NotLeader&) -> std::string { return "node is not leader"; },
          [](const NodeNotFound& e) { return fmt::format("node@{} not in cluster", e.id); },
          [](const NodeAlreadyInCluster& e) {
            return fmt::format("node@{} already in cluster", e.id);
          },
          [](const NodeIpAlreadyInCluster& e) {
            return fmt::format("node with ip {} already in cluster", e.ip);
          },
          [](const CannotRemoveSelf&) -> std::string { return "trying to remove leader"; },
          [](const CannotDownSelf&) -> std::string { return "trying to zeb-down leader"; },
          [](const ZebExpected&) -> std::string { return "node is not zeb"; },
          [](const NodeIsNotZebReady&) -> std::string { return "zeb ready node required"; },
          [](const AlreadyLeader&) -> std::string { return "our node is leader already"; },
          [](const CannotSetLeaderToMissingNode&) -> std::string {
            return "cannot set leader to missing node";
          },
          [](const NodeStopped&) -> std::string { return "node is stopped"; },
          [](const TryLater&) -> std::string { return "log is not commited"; },
      },
      variant_);
}

// The requires check is evaluated per alternative at compile time. Alternatives without a source
// member return null, which ends the cause chain.
const core::Error* Error::cause() const {
  return std::visit(
      []<class V>(const V& e) -> const core::Error* {
        if constexpr (requires { e.source; })
          return &e.source;
        else
          return nullptr;
      },
      variant_);
}

std::string Error::description() const {
  return qualified_name();
}

// The three named overloads are non-templates, so they win over the generic lambda for their
// alternatives. Every other alternative goes to the generic lambda, which prints source in
// preference to id, and otherwise prints the bare name. ApplyLog has both a source and an lsn, so
// it needs its own overload to show both.
std::string Error::debug() const {
  const std::string_view name = alternative_name();
  return std::visit(
      Overloaded{
          [&](const ApplyLog& e) {
            return fmt::format("{} {{ source: {}, lsn: {:?} }}", name, e.source.debug(), e.lsn);
          },
          [&](const MissingPayload& e) {
            return fmt::format("{} {{ index: {:?}, term: {:?} }}", name, e.index, e.term);
          },
          [&](const NodeIpAlreadyInCluster& e) {
            return fmt::format("{} {{ ip: {} }}", name, e.ip);
          },
          [&]<class V>(const V& e) {
            // An alternative that has both source and id would print only its source here.
            if constexpr (requires { e.source; })
              return fmt::format("{} {{ source: {} }}", name, e.source.debug());
            else if constexpr (requires { e.id; })
              return fmt::format("{} {{ id: {:?} }}", name, e.id);
            else
              return std::string(name);
          },
      },
      variant_);
}

}  // namespace tarvo::cluster::internal
