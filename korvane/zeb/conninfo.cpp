/*
 * Builds libpq connection strings from the daemon's settings. Each user name and password goes
 * through conninfo_value so that libpq reads it back unchanged. The local strings name the
 * machine's host name. The leader strings take the address as formatted. rewind_source can write a
 * fixed mask in place of the password so that the string can go into a log line.
 */
#include "korvane/zeb/conninfo.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/binary.hpp"

namespace korvane::zeb {
namespace {

// Written in place of the replica password when rewind_source is asked for Password::Masked.
constexpr std::string_view kMask = "********";

}  // namespace

std::string conninfo_value(std::string_view value) {
  // libpq ends an unquoted value at white space, and an empty one would swallow the next key.
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == '\'' || c == '\\' || std::isspace(static_cast<unsigned char>(c));
  });
  if (plain)
    return std::string(value);
  // For example, "it's" becomes 'it\'s' and an empty value becomes '', so libpq still sees a value
  // there.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string hostname_or_localhost() {
  // Zero-filled, and gethostname is given one byte less than the buffer, so the name stays
  // NUL-terminated even if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  // A failed call or a name that is not UTF-8 both fall back to "localhost" rather than failing
  // the caller.
  if (::gethostname(name, sizeof name - 1) != 0 || !core::binary::is_utf8(name))
    return "localhost";
  return name;
}

std::string local_conninfo(const ZebConfig& config) {
  return fmt::format("host={} user={} port={}", conninfo_value(hostname_or_localhost()),
                     conninfo_value(config.admin_user), config.port);
}

std::string local_db_conninfo(const ZebConfig& config) {
  return local_conninfo(config) + " dbname=korvane";
}

std::string leader_conninfo(const ZebConfig& config, const core::IpAddress& leader) {
  // The leader's address goes in as formatted, without quoting; only the user name is passed
  // through conninfo_value.
  return fmt::format("host={} user={} port={}", leader, conninfo_value(config.admin_user),
                     config.port);
}

std::string replication_conninfo(const ZebConfig& config, const core::IpAddress& leader) {
  return fmt::format(
      "user={} password={} host={} dbname=korvane sslmode=disable sslcompression=0 "
      "gssencmode=disable krbsrvname=postgres target_session_attrs=any",
      conninfo_value(config.replica_user), conninfo_value(config.replica_pwd), leader);
}

std::string rewind_source(const ZebConfig& config, const core::IpAddress& leader,
                          Password password) {
  return fmt::format(
      "host={} user={} password={} dbname=zeb", leader, conninfo_value(config.replica_user),
      password == Password::Clear ? conninfo_value(config.replica_pwd) : std::string(kMask));
}

}  // namespace korvane::zeb
