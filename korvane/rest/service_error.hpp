#pragma once
// The one error of the HTTP API's routes and the answer each case gets:
//
//   co_return std::unexpected(Error::MissingNode{});    // 420, text body
//   Response r = Error::response(std::move(error));    // logs, then builds the answer
//
// Statuses: 410 TryLater (repeat the request), 417 NotLeader (the body names the leader),
// 420 bad input or a local database failure, 500 refused or internal, 530 no leader known,
// 531 the cluster task has ended. No error answer carries access-control-allow-origin.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/pg.hpp"
#include "core/sum_type.hpp"
#include "korvane/rest/base.hpp"
#include "korvane/rest/service_query.hpp"
#include "korvane/zeb/error.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/node.hpp"

namespace korvane::rest::service {

struct ErrorAlternatives {
  struct Http {
    core::Cause source;
  };
  struct Serialization {
    core::Cause source;
  };
  struct Zeb {
    zeb::Error source;
  };
  struct Database {
    core::pg::Error source;
  };
  struct RequestBody {
    core::json::ReadError source;
  };
  struct MissingNode {};
  // A number-rule failure, or InvalidPath for a path outside the URI grammar.
  struct ParseNode {
    core::Cause source;
  };
  struct MissingDbPort {};
  struct ParseDbPort {
    ParseIntError source;
  };
  struct MissingApiPort {};
  struct ParseApiPort {
    ParseIntError source;
  };
  struct MissingIp {};
  struct ParseIp {
    AddrParseError source;
  };
  struct MissingRole {};
  // The role as it came in the query, shown in the text.
  struct UnknownRole {
    std::string role;
  };
  struct Cluster {
    tarvo::cluster::internal::Error source;
  };
  struct LeaderNotElected {};
  struct NotLeader {
    tarvo::NodeAddress leader;
  };

  using Variant = std::variant<Http, Serialization, Zeb, Database, RequestBody, MissingNode,
                               ParseNode, MissingDbPort, ParseDbPort, MissingApiPort, ParseApiPort,
                               MissingIp, ParseIp, MissingRole, UnknownRole, Cluster,
                               LeaderNotElected, NotLeader>;
};

class Error final : public core::Error, public core::SumType<Error, ErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  // The carried error of Http, Serialization, Zeb, Database, RequestBody, the Parse variants and
  // Cluster; nothing for the others.
  const core::Error* cause() const override;
  std::string description() const override;
  std::string debug() const override;

  // The HTTP status of this error.
  std::uint16_t status() const;

  // Logs the chain text at error level (target "korvane::rest::service") and builds the answer:
  // no header and an empty body for TryLater, NodeStopped and LeaderNotElected; the leader's
  // NodeAddress as JSON for NotLeader; the chain text as plain text otherwise.
  static base::Response response(Error error);
};

}  // namespace korvane::rest::service
