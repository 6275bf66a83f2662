#pragma once
// The testbed host a test runs on, as tests/system/test_zeb.py describes it in the environment:
//
//   KORVANE_TESTBED_INSTALL  the ZEB installation (the settings' `path`)
//   KORVANE_TESTBED_BACKUP   the backup tool's directory (`backup-path`)
//   KORVANE_TESTBED_DIR      a directory of this host that belongs to the admin user, for data
//                            directories
//   KORVANE_TESTBED_PEER     the address of the other host, whose server listens on 5432
//                            (tests of two servers only)
//
// The tests run as the admin user; this host's server listens on port 5432 of its address.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/ip.hpp"
#include "core/runtime.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb::testing {

// The replication role of the tests. Its password holds a blank, a quote and a backslash, which
// must all reach the servers intact.
inline constexpr const char* kReplicaUser = "replicator";
inline constexpr const char* kReplicaPwd = "se cret'p\\w";

struct Testbed {
  std::string install;
  std::string backup;
  std::string dir;
  std::optional<core::IpAddress> peer;

  // What the environment gives, or why it is not enough (for GTEST_SKIP).
  static std::expected<Testbed, std::string> from_environment(bool with_peer);

  // The settings of a server whose data directory is `data` under `dir`, with the test role.
  ZebConfig config(const std::string& data) const;
};

// Runs `statements` in one simple query over a session of its own: the rows as lines of values
// separated by '|' (NULL as nothing), or the error's text.
std::expected<std::string, std::string> sql(core::Runtime& rt, std::string conninfo,
                                            std::string statements);

// Polls `done` until it holds, for up to `limit`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvane::zeb::testing
