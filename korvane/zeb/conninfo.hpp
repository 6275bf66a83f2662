#pragma once
// The daemon's connection strings, in libpq's "key=value key=value" form.

#include <string>
#include <string_view>

#include "core/ip.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb {

// A value as libpq reads it back: unchanged, or, when it is empty or holds white space, a single
// quote or a backslash, enclosed in single quotes with a backslash before each quote and
// backslash in it.
std::string conninfo_value(std::string_view value);

// The machine's host name when it can be read and is UTF-8, otherwise "localhost": the host of
// every session on the local server.
std::string hostname_or_localhost();

// The local administration session: "host=<host name> user=<admin-user> port=<port>".
std::string local_conninfo(const ZebConfig& config);
// The session on the program's database: local_conninfo() followed by " dbname=korvane".
std::string local_db_conninfo(const ZebConfig& config);
// A session on the leader's server, which listens on the local server's port:
// "host=<leader> user=<admin-user> port=<port>".
std::string leader_conninfo(const ZebConfig& config, const core::IpAddress& leader);
// The local server's `primary_conninfo` for streaming from the leader: "user=<replica-user>
// password=<replica-pwd> host=<leader> dbname=korvane sslmode=disable ...".
std::string replication_conninfo(const ZebConfig& config, const core::IpAddress& leader);

enum class Password { Clear, Masked };
// The rewind's source server, on its default port: "host=<leader> user=<replica-user>
// password=<replica-pwd> dbname=zeb"; with Password::Masked fit for a log line.
std::string rewind_source(const ZebConfig& config, const core::IpAddress& leader,
                          Password password);

}  // namespace korvane::zeb
