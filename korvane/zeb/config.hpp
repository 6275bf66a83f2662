#pragma once
// The settings of the local ZEB server: the `zeb` section of the program's configuration.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/tree.hpp"

namespace korvane::zeb {

// The default of both database role names.
std::string default_admin_user();

// A plain value: every holder (start-up path, run loop, HTTP server, local probe) owns a copy.
// `replica_pwd` is a secret: the debug form masks it, and no reader error carries it.
struct ZebConfig {
  std::uint16_t port = 5432;
  std::string path = "/usr/local/zeb";  // installation directory: "bin" and "data" below it
  std::optional<std::string> pgdata;    // data directory; unset is legal until one is needed
  std::string backup_path = "/opt/zeb-backup";
  std::string replica_pwd;
  std::string replica_user = default_admin_user();
  std::string admin_user = default_admin_user();
  std::int64_t max_replication_lag = 10;  // bytes of WAL

  bool operator==(const ZebConfig&) const = default;
};

// The value of the environment variable PGDATA when it is set and valid UTF-8.
std::optional<std::string> pgdata_from_environment();

// Reads the `zeb` section, as a mapping of its keys or as the list of its values in key order.
// `pgdata_default` is what an absent `pgdata` key takes: the caller passes
// pgdata_from_environment() when loading the configuration. An absent section is read as an
// empty mapping, which fails on the missing `replica-pwd`.
std::expected<ZebConfig, core::tree::Error> read_zeb_config(
    const core::tree::Node& section, std::optional<std::string> pgdata_default);

}  // namespace korvane::zeb

// "{:?}" only: the field-by-field debug form with `replica-pwd` masked.
template <>
struct fmt::formatter<korvane::zeb::ZebConfig> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it == ctx.end() || *it != '?') {
      throw fmt::format_error("ZebConfig has only a debug form");
    }
    return ++it;
  }
  fmt::format_context::iterator format(const korvane::zeb::ZebConfig& config,
                                       fmt::format_context& ctx) const;
};
