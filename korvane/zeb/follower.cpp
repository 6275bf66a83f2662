// The local server of a joining node: made a standby of the leader's server, from a base backup
// or by a rewind where its data needs one, repaired when it does not stream from the leader, then
// watched until it has caught up with the leader.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/control_data.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/start_up.hpp"
#include "korvane/zeb/timeline.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace pg = core::pg;
using core::ExitStatus;

constexpr std::string_view kTarget = "korvane::zeb";
// How long a started standby is given to stream from the leader before it is repaired: its WAL
// receiver retries a failed connection every 5 s. One whose `primary_conninfo` names another
// host is repaired at once.
constexpr std::chrono::seconds kStreamingGrace(20);

using BackupRun = std::expected<ExitStatus, core::OsError>;

// The backup tool on a thread of `blocking`, which may take as long as the copy takes.
asio::awaitable<std::expected<ExitStatus, Error>> run_backup(const ZebConfig& config,
                                                             const core::IpAddress& leader,
                                                             asio::any_io_executor blocking) {
  auto job = [pgdata = *config.pgdata, host = fmt::format("{}", leader), user = config.replica_user,
              password = config.replica_pwd]() -> asio::awaitable<std::optional<BackupRun>> {
    co_return invoke_stashel_replica_cmd(pgdata, host, user, password);
  };
  try {
    // co_spawn needs a result that it can make empty.
    BackupRun ran = *co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
    if (!ran)
      co_return std::unexpected(Error::start_backup(core::make_cause(ran.error())));
    co_return *ran;
  } catch (const std::exception& e) {
    co_return std::unexpected(
        Error::start_backup(core::make_cause(core::ForeignError("JoinError", e.what()))));
  }
}

// The leader's template as "zeb.conf" and the installation's access file.
std::expected<void, Error> install_config(const ZebConfig& config,
                                          const std::string& template_bytes) {
  if (auto written = overwrite_with_master_config(*config.pgdata, template_bytes); !written)
    return std::unexpected(Error::overwrite_follower_config(core::make_cause(written.error())));
  if (auto written = overwrite_with_korvane_hba(*config.pgdata, config.path + "/data/zeb_hba.conf");
      !written)
    return std::unexpected(Error::overwrite_hba_config(core::make_cause(written.error())));
  return {};
}

// The leader's current timeline, asked over `client`: nothing, with a warning, when it cannot
// be read (a server still in recovery has no current WAL position).
asio::awaitable<std::optional<std::uint32_t>> current_timeline(pg::Client& client) {
  auto timeline = co_await client.simple_query(
      "SELECT ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint");
  std::uint32_t number = 0;
  if (!timeline || timeline->size() != 1 || timeline->front().empty() ||
      !timeline->front().front() ||
      std::from_chars(timeline->front().front()->data(),
                      timeline->front().front()->data() + timeline->front().front()->size(),
                      number)
              .ec != std::errc()) {
    KLOG_WARN(kTarget, "cannot read the leader's timeline: {}",
              timeline ? std::string("unexpected answer") : core::chain_text(timeline.error()));
    co_return std::nullopt;
  }
  co_return number;
}

// The leader's current timeline over a session of its own; nothing, with a warning, when it
// cannot be read.
asio::awaitable<std::optional<std::uint32_t>> leader_timeline(const ZebConfig& config,
                                                              const core::IpAddress& leader,
                                                              asio::any_io_executor workers) {
  auto client =
      co_await open_client(leader_conninfo(config, leader), workers, core::log::Level::Warn);
  if (!client) {
    KLOG_WARN(kTarget, "cannot read the leader's timeline: {}", core::chain_text(client.error()));
    co_return std::nullopt;
  }
  auto timeline = co_await current_timeline(*client);
  co_await client->close();
  co_return timeline;
}

// Whether the local data holds a history of its own for the leader's current timeline (see
// timeline.hpp), read from the leader over a session of its own. What cannot be read decides
// nothing, with a warning.
asio::awaitable<bool> forked_from(const ZebConfig& config, const core::IpAddress& leader,
                                  asio::any_io_executor workers) {
  auto client =
      co_await open_client(leader_conninfo(config, leader), workers, core::log::Level::Warn);
  if (!client) {
    KLOG_WARN(kTarget, "cannot read the leader's timeline history: {}",
              core::chain_text(client.error()));
    co_return false;
  }
  auto close = [&]() -> asio::awaitable<void> { co_await client->close(); };
  const auto number = co_await current_timeline(*client);
  if (!number) {
    co_await close();
    co_return false;
  }
  const std::string name = timeline_history_file(*number);
  auto local = read_file(*config.pgdata + "/pg_wal/" + name);
  if (!local) {
    co_await close();
    if (local.error().code() != ENOENT)
      KLOG_WARN(kTarget, "cannot read zeb's timeline history: {}", local.error());
    co_return false;  // none of its own: it never was on that timeline apart from the leader
  }
  auto theirs = co_await client->simple_query("SELECT pg_read_file('pg_wal/" + name + "')");
  co_await close();
  if (!theirs || theirs->size() != 1 || theirs->front().empty() || !theirs->front().front()) {
    KLOG_WARN(kTarget, "cannot read the leader's history of timeline {}: {}", *number,
              theirs ? std::string("unexpected answer") : core::chain_text(theirs.error()));
    co_return false;
  }
  if (!timeline_forked(*local, *theirs->front().front()))
    co_return false;
  KLOG_WARN(kTarget, "zeb's history of timeline {} is not that of {}: zeb has {:?}, the leader {:?}",
            *number, leader, *local, *theirs->front().front());
  co_return true;
}

// Left in `backup-path` while a copy of the leader's data replaces the data directory: a copy
// that did not finish leaves no data to judge, and the next start copies again.
constexpr std::string_view kCopyMarker = "copy-in-progress";
std::string copy_marker(const ZebConfig& config) {
  return config.backup_path + "/" + std::string(kCopyMarker);
}

// The data directory emptied and filled again from the leader by the backup tool, as for a node
// that has just been added. The server is stopped.
asio::awaitable<std::expected<void, Error>> copy_leader_data(const ZebConfig& config,
                                                             const core::IpAddress& leader,
                                                             asio::any_io_executor blocking) {
  if (auto marked = replace_file(config.backup_path, kCopyMarker, fmt::format("{}\n", leader));
      !marked)
    co_return std::unexpected(Error::start_backup(core::make_cause(marked.error())));
  // A missing data directory, which a failed backup may leave, is created by the backup tool
  // with the mode that the server requires.
  if (::access(config.pgdata->c_str(), F_OK) == 0) {
    if (auto emptied = empty_data_directory(*config.pgdata); !emptied)
      co_return std::unexpected(Error::start_backup(core::make_cause(emptied.error())));
  }
  KLOG_INFO(kTarget, "taking a base backup from {}", leader);
  auto backup = co_await run_backup(config, leader, std::move(blocking));
  if (!backup)
    co_return std::unexpected(std::move(backup).error());
  if (!backup->success()) {
    KLOG_ERROR(kTarget, "stashel ended with {}; the next start copies again", *backup);
    co_return std::unexpected(Error::start_backup_status());
  }
  ::unlink(copy_marker(config).c_str());
  co_return std::expected<void, Error>{};
}

// The names in the local pg_wal; none, with a warning, when it cannot be read.
std::vector<std::string> wal_names(const ZebConfig& config) {
  std::vector<std::string> names;
  std::error_code failed;
  for (std::filesystem::directory_iterator it(*config.pgdata + "/pg_wal", failed), end;
       !failed && it != end; it.increment(failed))
    names.push_back(it->path().filename().string());
  if (failed)
    KLOG_WARN(kTarget, "cannot list zeb's pg_wal: {}", failed.message());
  return names;
}

// Whether the stopped local data was last a primary on the leader's current timeline
// (control_data.hpp): then it forked from the leader, whatever its history files say. What
// cannot be read decides nothing, with a warning; the leader is asked only when the local
// checkpoint's timeline is known.
asio::awaitable<bool> primary_on_leader_timeline(const ZebConfig& config,
                                                 const core::IpAddress& leader,
                                                 asio::any_io_executor workers,
                                                 asio::any_io_executor blocking) {
  auto controldata = co_await config.control_data(std::move(blocking));
  if (!controldata) {
    KLOG_WARN(kTarget, "cannot read zeb's control data: {}",
              core::chain_text(controldata.error()));
    co_return false;
  }
  const auto checkpoint = checkpoint_timeline(*controldata);
  if (!checkpoint) {
    KLOG_WARN(kTarget, "zeb's control data names no checkpoint timeline");
    co_return false;
  }
  const auto history = newest_history(wal_names(config));
  const auto theirs = co_await leader_timeline(config, leader, std::move(workers));
  if (!theirs || !forked_on_leader_timeline(*controldata, history, *theirs))
    co_return false;
  KLOG_WARN(kTarget,
            "zeb was last a primary on timeline {}, the current timeline of {}, which promoted "
            "onto it: zeb's data forked from the leader's, copying the leader's data again",
            *theirs, leader);
  co_return true;
}

// Brings the data directory in line with the leader's before the server starts.
asio::awaitable<std::expected<void, Error>> align_data(const ZebConfig& config,
                                                       const core::IpAddress& leader, bool member,
                                                       asio::any_io_executor workers,
                                                       asio::any_io_executor blocking) {
  bool rewind = false;
  if (!member) {
    KLOG_INFO(kTarget, "taking a base backup from {}", leader);
    auto backup = co_await run_backup(config, leader, blocking);
    if (!backup)
      co_return std::unexpected(std::move(backup).error());
    if (!backup->success()) {
      // A refused backup may have removed the directory it was to fill: nothing to rewind.
      if (!holds_database(*config.pgdata)) {
        KLOG_ERROR(kTarget,
                   "stashel ended with {} and left no database; the next start copies again",
                   *backup);
        co_return std::unexpected(Error::start_backup_status());
      }
      KLOG_WARN(kTarget, "stashel ended with {}; rewinding from {} instead", *backup, leader);
      rewind = true;
    }
  } else if (::access(copy_marker(config).c_str(), F_OK) == 0) {
    KLOG_WARN(kTarget, "a copy of the leader's data did not finish: copying again from {}",
              leader);
    co_return co_await copy_leader_data(config, leader, std::move(blocking));
  } else {
    // A daemon that ended leaves its server running in whatever role it had. Neither a rewind
    // nor a start takes a running server, and a running primary's data directory reads in
    // production: the server is stopped first, and its data judged as the stop left it.
    auto running = co_await config.status(true, blocking);
    if (!running)
      co_return std::unexpected(std::move(running).error());
    if (running->success()) {
      KLOG_INFO(kTarget, "zeb still runs: stopping it before its data directory is judged");
      if (auto stopped = co_await config.stop(blocking); !stopped)
        co_return std::unexpected(std::move(stopped).error());
    }
    // A first copy that failed, as for a node that has just been added.
    if (!holds_database(*config.pgdata)) {
      KLOG_WARN(kTarget, "the data directory holds no database: copying the leader's data from {}",
                leader);
      co_return co_await copy_leader_data(config, leader, std::move(blocking));
    }
    auto in_production = co_await config.check_if_zeb_master_offline(blocking);
    if (!in_production)
      co_return std::unexpected(std::move(in_production).error());
    rewind = *in_production;
    if (rewind && co_await primary_on_leader_timeline(config, leader, workers, blocking))
      co_return co_await copy_leader_data(config, leader, std::move(blocking));
  }
  if (rewind) {
    if (auto rewound = co_await config.rewind(leader, std::move(blocking)); !rewound)
      co_return std::unexpected(Error::start_backup_status(std::move(rewound).error()));
  }
  co_return std::expected<void, Error>{};
}

std::string_view text_or(const pg::Value& value, std::string_view absent) {
  return value ? std::string_view(*value) : absent;
}

// Whether a connection string names `host` as its host (libpq's "host=..." keyword, its value
// bare or quoted).
bool names_host(std::string_view conninfo, std::string_view host) {
  const std::string bare = fmt::format("host={}", host);
  const std::string quoted = fmt::format("host='{}'", host);
  while (!conninfo.empty()) {
    const auto start = conninfo.find_first_not_of(' ');
    if (start == std::string_view::npos)
      break;
    conninfo.remove_prefix(start);
    const std::string_view word = conninfo.substr(0, conninfo.find(' '));
    if (word == bare || word == quoted)
      return true;
    conninfo.remove_prefix(word.size());
  }
  return false;
}

// Whether the local server streams from `leader` within `grace`, asked once a second over one
// session; false at once when it runs as a primary, its `primary_conninfo` names another host, or
// it cannot be asked. What it last saw is logged when it gives up.
asio::awaitable<bool> streams_within(const ZebConfig& config, const std::string& leader,
                                     std::chrono::seconds grace, asio::any_io_executor workers) {
  auto client = co_await config.init_client_connection(std::move(workers));
  if (!client) {
    KLOG_WARN(kTarget, "cannot ask zeb whether it streams: {}", core::chain_text(client.error()));
    co_return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool streams = false;
  for (;;) {
    auto rows = co_await client->simple_query(
        "SELECT pg_is_in_recovery()::text, r.status, r.sender_host, "
        "current_setting('primary_conninfo') "
        "FROM (SELECT 1) AS one LEFT JOIN pg_stat_wal_receiver AS r ON true");
    if (!rows || rows->size() != 1 || rows->front().size() != 4) {
      KLOG_WARN(kTarget, "cannot ask zeb whether it streams: {}",
                rows ? std::string("unexpected answer") : core::chain_text(rows.error()));
      break;
    }
    const pg::Row& row = rows->front();
    if (text_or(row[0], "") != "true") {
      KLOG_WARN(kTarget, "zeb runs as a primary, not as a standby of {}", leader);
      break;
    }
    if (text_or(row[1], "") == "streaming" && text_or(row[2], "") == leader) {
      streams = true;
      break;
    }
    if (!names_host(text_or(row[3], ""), leader)) {
      KLOG_WARN(kTarget, "zeb's primary_conninfo does not name {}", leader);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      KLOG_WARN(kTarget, "zeb does not stream from {} after {} s: its WAL receiver is {} from {}",
                leader, grace.count(), text_or(row[1], "absent"), text_or(row[2], "nowhere"));
      break;
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await client->close();
  co_return streams;
}

// The last repair: a new copy of the leader's data, configured and started.
asio::awaitable<std::expected<void, Error>> copy_again(const ZebConfig& config,
                                                       const core::IpAddress& leader,
                                                       const std::string& template_bytes,
                                                       asio::any_io_executor blocking) {
  auto running = co_await config.status(true, blocking);
  if (!running)
    co_return std::unexpected(std::move(running).error());
  if (running->success()) {
    if (auto stopped = co_await config.stop(blocking); !stopped)
      co_return std::unexpected(std::move(stopped).error());
  }
  if (auto copied = co_await copy_leader_data(config, leader, blocking); !copied)
    co_return copied;
  if (auto installed = install_config(config, template_bytes); !installed)
    co_return installed;
  auto started = co_await config.start(config.port, blocking);
  if (!started)
    co_return std::unexpected(std::move(started).error());
  co_return co_await check_started(config, *started, false, std::move(blocking));
}

// The lag of the first row, or nothing when there is no row or its lag is NULL or unreadable.
std::optional<std::int64_t> first_lag(const std::vector<pg::Row>& rows) {
  if (rows.empty() || rows.front().empty() || !rows.front().front())
    return std::nullopt;
  const std::string& text = *rows.front().front();
  std::int64_t lag = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), lag);
  if (failed != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return lag;
}

asio::awaitable<std::expected<void, Error>> wait_on(const ZebConfig& config, pg::Client& leader,
                                                    const core::IpAddress& own,
                                                    std::chrono::seconds stall_limit) {
  auto address = co_await leader.escape_literal(fmt::format("{}", own));
  if (!address)
    co_return std::unexpected(Error::select_replication_lag(core::make_cause(address.error())));
  const std::string query =
      "SELECT (pg_current_wal_lsn() - replay_lsn)::bigint, replay_lsn::text "
      "FROM pg_stat_replication WHERE client_addr = " +
      *address;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Progress is a replay position that moved since the last pass: a replica that streams and
  // replays catches up however busy the leader is, one that does not never will.
  auto last_progress = std::chrono::steady_clock::now();
  pg::Value last_replay;
  for (;;) {
    auto rows = co_await leader.simple_query(query);
    if (!rows)
      co_return std::unexpected(Error::select_replication_lag(core::make_cause(rows.error())));
    std::string waiting_for;
    if (rows->empty()) {
      KLOG_INFO(kTarget, "replication slot for '{}' is absent. waiting...", own);
      waiting_for = fmt::format("a replication connection from '{}'", own);
    } else {
      const pg::Row& row = rows->front();
      if (row.size() > 1 && row[1] && row[1] != last_replay) {
        last_replay = row[1];
        last_progress = std::chrono::steady_clock::now();
      }
      const auto lag = first_lag(*rows);
      if (!lag) {
        KLOG_INFO(kTarget, "replication lag is not known yet. waiting...");
      } else if (*lag <= config.max_replication_lag) {
        co_return std::expected<void, Error>{};
      } else {
        KLOG_INFO(kTarget, "replication lag: {}. waiting...", *lag);
      }
      waiting_for = fmt::format(
          "a replication lag of at most {} from '{}' (lag {}, replay position {})",
          config.max_replication_lag, own, lag ? fmt::format("{}", *lag) : "unknown",
          text_or(last_replay, "unknown"));
    }
    if (std::chrono::steady_clock::now() - last_progress >= stall_limit) {
      KLOG_ERROR(kTarget,
                 "waited {} s without progress for {}: giving up, so that the node ends and its "
                 "next start repairs the replica",
                 stall_limit.count(), waiting_for);
      co_return std::unexpected(Error::replication_stalled());
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

asio::awaitable<std::expected<void, Error>> ZebConfig::start_follower(
    const tarvo::cluster_map::ClusterMap& map, bool member, std::string template_bytes,
    asio::any_io_executor workers, asio::any_io_executor blocking) const {
  if (!pgdata)
    co_return std::unexpected(Error::require_pg_data());
  if (auto made = create_backup_dir(*this); !made)
    co_return made;
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end())
    co_return std::unexpected(Error::start_follower_without_master());
  const core::IpAddress leader_ip = leader->second.ip;

  if (auto aligned = co_await align_data(*this, leader_ip, member, std::move(workers), blocking);
      !aligned)
    co_return aligned;
  if (auto installed = install_config(*this, template_bytes); !installed)
    co_return installed;

  auto started = co_await start(port, blocking);
  if (!started)
    co_return std::unexpected(std::move(started).error());
  co_return co_await check_started(*this, *started, false, std::move(blocking));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<std::expected<void, Error>> ZebConfig::stream_from_leader(
    const tarvo::cluster_map::ClusterMap& map, std::string template_bytes,
    asio::any_io_executor workers, asio::any_io_executor blocking) const {
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end())
    co_return std::unexpected(Error::start_follower_without_master());
  const core::IpAddress ip = leader->second.ip;
  const std::string host = fmt::format("{}", ip);
  const bool forked = co_await forked_from(*this, ip, workers);
  if (!forked && co_await streams_within(*this, host, kStreamingGrace, workers))
    co_return std::expected<void, Error>{};

  // Its `primary_conninfo` may name a leader that is gone, or its history may have gone past
  // the leader's: the role switch's following points it at the leader and rewinds it from
  // there, which changes nothing where the histories agree.
  if (forked) {
    // The rewind compares timeline numbers only: it would find nothing to do.
    KLOG_WARN(kTarget,
              "zeb and {} were promoted onto the same timeline with different histories: copying "
              "the leader's data again",
              ip);
  } else {
    KLOG_WARN(kTarget, "zeb does not stream from {}: pointing it at the leader and rewinding it",
              ip);
    if (auto followed = co_await follow(map, workers, blocking); !followed)
      KLOG_WARN(kTarget, "following {} failed: {}", ip, core::chain_text(followed.error()));
    else if (co_await streams_within(*this, host, kStreamingGrace, workers))
      co_return std::expected<void, Error>{};
    KLOG_WARN(kTarget,
              "zeb cannot stream from {} after a rewind: copying the leader's data again", ip);
  }
  if (auto copied = co_await copy_again(*this, ip, template_bytes, blocking); !copied)
    co_return copied;
  KLOG_INFO(kTarget, "zeb holds a new copy of the data of {}", ip);
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ZebConfig::wait_for_replication(
    core::IpAddress leader, core::IpAddress own, asio::any_io_executor workers,
    std::chrono::seconds stall_limit) const {
  auto client = co_await open_client(leader_conninfo(*this, leader), std::move(workers),
                                     core::log::Level::Warn);
  if (!client)
    co_return std::unexpected(Error::connecting_leader(core::make_cause(client.error())));
  auto caught_up = co_await wait_on(*this, *client, own, stall_limit);
  co_await client->close();
  co_return caught_up;
}

}  // namespace korvane::zeb
