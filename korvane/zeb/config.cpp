/*
 * Turns the `zeb` section tree into a ZebConfig. A tree::Record opened over kKeys refuses unknown
 * keys, and each field is then read by its Key index, keeping the ZebConfig default wherever
 * optional finds nothing. The replication password goes through read_secret instead of the generic
 * reader so that no error quotes it, and the debug formatter prints it as "***".
 * pgdata_from_environment supplies the value an absent `pgdata` key takes.
 */
#include "korvane/zeb/config.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/binary.hpp"

namespace korvane::zeb {
namespace {

namespace tree = core::tree;

// This order is the order of a list-form section, and it must match the Key enum, whose values
// index this array.
constexpr std::string_view kKeys[] = {
    "port",        "path",         "pgdata",     "backup-path",
    "replica-pwd", "replica-user", "admin-user", "max-replication-lag",
};
enum Key : std::size_t {
  kPort,
  kPath,
  kPgdata,
  kBackupPath,
  kReplicaPwd,
  kReplicaUser,
  kAdminUser,
  kMaxReplicationLag,
};

// Reads a text like Read<std::string>, but a refusal names only the kind of value found: the
// generic message would quote a number or boolean given as the password.
std::expected<std::string, tree::Error> read_secret(const tree::Node& node) {
  // Only text and plain scalars pass. Plain covers unquoted YAML and environment text, so a
  // password such as 1234 given plainly is kept as text.
  if (node.is_scalar() &&
      (node.style() == tree::Node::Style::Text || node.style() == tree::Node::Style::Plain)) {
    return node.text();
  }
  // The message names only the kind of value. For example, a Number scalar 987654 gives
  // "replica-pwd: invalid type: number, expected a string", and within prefixes the key.
  std::string_view found = "map";
  switch (node.kind()) {
    case tree::Node::Kind::Null:
      found = "null";
      break;
    case tree::Node::Kind::Sequence:
      found = "sequence";
      break;
    case tree::Node::Kind::Mapping:
      found = "map";
      break;
    case tree::Node::Kind::Scalar:
      found = node.style() == tree::Node::Style::Boolean ? "boolean" : "number";
      break;
  }
  return std::unexpected(tree::Error(fmt::format("invalid type: {}, expected a string", found))
                             .within(kKeys[kReplicaPwd]));
}

}  // namespace

std::string default_admin_user() {
  return "zeb";
}

std::optional<std::string> pgdata_from_environment() {
  const char* value = std::getenv("PGDATA");
  if (value == nullptr || !core::binary::is_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::expected<ZebConfig, tree::Error> read_zeb_config(const tree::Node& section,
                                                      std::optional<std::string> pgdata_default) {
  auto r =
      CORE_TRY(tree::Record::open(section, {"struct ZebConfig", kKeys, tree::Unknown::Refuse}));
  // Fields are read in key order, so the first bad key is the one reported; `config` starts out
  // with every default.
  ZebConfig config;
  config.port = CORE_TRY(r.optional(kPort, config.port));
  config.path = CORE_TRY(r.optional(kPath, config.path));
  // A null `pgdata` leaves the data directory unset; only an absent key falls back.
  config.pgdata = r.find(kPgdata) == nullptr ? std::move(pgdata_default)
                                             : CORE_TRY(r.nullable<std::string>(kPgdata));
  config.backup_path = CORE_TRY(r.optional(kBackupPath, config.backup_path));
  // The password has no default, so an absent key fails here. This check comes after port, path,
  // pgdata and backup-path, so their errors are reported first.
  const tree::Node* password = r.find(kReplicaPwd);
  if (password == nullptr) {
    return std::unexpected(tree::Error::missing_field(kKeys[kReplicaPwd]));
  }
  config.replica_pwd = CORE_TRY(read_secret(*password));
  config.replica_user = CORE_TRY(r.optional(kReplicaUser, config.replica_user));
  config.admin_user = CORE_TRY(r.optional(kAdminUser, config.admin_user));
  config.max_replication_lag = CORE_TRY(r.optional(kMaxReplicationLag, config.max_replication_lag));
  return config;
}

}  // namespace korvane::zeb

// Strings go through {:?} so they print quoted, and pgdata prints as Some(...) or None.
// replica_pwd is never read: only the fixed "***" is written. Doubled braces are literal braces.
fmt::format_context::iterator fmt::formatter<korvane::zeb::ZebConfig>::format(
    const korvane::zeb::ZebConfig& config, fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "ZebConfig {{ port: {}, path: {:?}, pgdata: ", config.port,
                            config.path);
  out = config.pgdata ? fmt::format_to(out, "Some({:?})", *config.pgdata)
                      : fmt::format_to(out, "None");
  return fmt::format_to(out,
                        ", backup_path: {:?}, replica_pwd: \"***\", replica_user: {:?}, "
                        "admin_user: {:?}, max_replication_lag: {} }}",
                        config.backup_path, config.replica_user, config.admin_user,
                        config.max_replication_lag);
}
