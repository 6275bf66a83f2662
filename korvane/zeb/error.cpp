/*
 * Maps every Error::Kind and PromoteError::Step to a name and a fixed text through tables indexed
 * by the enum's value, and builds the three string forms from them. text() adds the status or
 * filename when the row's tail asks for it, description() gives the name after a type prefix, and
 * debug() gives the name with whichever of filename, source or status the error holds. Since an
 * enum value is used directly as an index, the rows must stay in enum order.
 */
#include "korvane/zeb/error.hpp"

#include <array>
#include <string_view>

namespace korvane::zeb {
namespace {

// What follows a variant's fixed text.
enum class Tail { None, Status, Filename };

// One table row: the name serves description and debug, the text serves text, and the tail says
// what text appends.
struct Variant {
  std::string_view name;
  std::string_view text;
  Tail tail = Tail::None;
};

// Indexed by Error::Kind. The misspellings are the system's own texts.
constexpr std::array<Variant, 31> kVariants{{
    {"CreateDb", "error creating korvane database"},
    {"CreateBackupDir", "error creating backup dir"},
    {"StartDb", "error starting database"},
    {"StartDbStatus", "error starting database, exit status: ", Tail::Status},
    {"StopDbStatus", "error stoping database, exit status: ", Tail::Status},
    {"CheckDb", "error checking database status"},
    {"CheckDbStatus", "error checking database status, exit code: ", Tail::Status},
    {"StartBootstrap", "error inovking DB bootstrap"},
    {"ReadCfg", "error reading database configuration: ", Tail::Filename},
    {"RequirePgData", "starting requires PGDATA env var to be set"},
    {"StartBackup", "unable to start stashel routine"},
    {"StartBackupStatus", "error starting stashel"},
    {"StartRewind", "unable to start zeb_rewind"},
    {"Rewind", "zeb_rewind error status ", Tail::Status},
    {"OverwriteFollowerConfig", "unable to overwrite follower instance zeb.conf"},
    {"OverwriteHbaConfig", "unable to overwrite zeb_hba.conf"},
    {"OverwriteLeaderConfig", "unable to overwrite leader instance zeb.conf"},
    {"StartPgPromote", "unable to promote"},
    {"StartPgPromoteStatus", "promote did not succeed"},
    {"PokeConninfo", "unable to setup primary_conninfo via query"},
    {"DataDirectoryUnset", "current data directory is unset (pgdata)"},
    {"RunProcess", "IoError while running child process"},
    {"StartFollowerWithoutMaster", "unable to start follower: master in unknown"},
    {"CheckFollower", "unable to check that database is follower"},
    {"SplitBrain", "database is not switched to standby"},
    {"DeleteWal", "cannot delete stashel wal files"},
    {"ConnectingLeader", "cannot connect to leader database"},
    {"SelectReplicationLag", "error selecting replication lag from leader database"},
    {"ZebControlData", "cannot execute zeb_controldata"},
    {"ZebControlDataStatus", "zeb_controldata did not succeed"},
    {"ReplicationStalled", "the replica makes no progress on the leader"},
}};
// Checks only the last row's name against the enum's last kind; the rows before it depend on being
// kept in Kind order.
static_assert(kVariants.back().name == "ReplicationStalled");

// Looks a row up by the enum's integer value, e.g. StartDbStatus is 3 and reads the fourth row.
const Variant& variant(Error::Kind kind) {
  return kVariants[static_cast<std::size_t>(kind)];
}

}  // namespace

// The filename is set after construction because no constructor takes both a source and a
// filename.
Error Error::read_cfg(std::string filename, core::Cause source) {
  Error error(Kind::ReadCfg, std::move(source));
  error.filename_ = std::move(filename);
  return error;
}

std::string Error::text() const {
  const Variant& v = variant(kind_);
  switch (v.tail) {
    case Tail::None:
      break;
    case Tail::Status:
      // Status-tailed kinds are built through the status constructor, so status_ is set here; e.g.
      // StartDbStatus with exited(1) gives its text followed by "exit status: 1".
      return fmt::format("{}{}", v.text, *status_);
    case Tail::Filename:
      return fmt::format("{}{}", v.text, filename_);
  }
  // Tail::None leaves the switch and returns the fixed text alone.
  return std::string(v.text);
}

std::string Error::description() const {
  return fmt::format("Error :: {}", variant(kind_).name);
}

std::string Error::debug() const {
  const std::string_view name = variant(kind_).name;
  // ReadCfg is tried first because it carries both a filename and a source; other kinds hold at
  // most one of source and status, checked in that order. Doubled braces print literal braces,
  // e.g. "ReadCfg { filename: ..., source: ... }".
  if (kind_ == Kind::ReadCfg) {
    return fmt::format("{} {{ filename: {:?}, source: {:?} }}", name, filename_, *source_);
  }
  if (source_) {
    return fmt::format("{} {{ source: {:?} }}", name, *source_);
  }
  if (status_) {
    return fmt::format("{} {{ status: {:?} }}", name, *status_);
  }
  return std::string(name);
}

namespace {

// Indexed by PromoteError::Step, with rows in the enum's order.
constexpr std::array<Variant, 4> kSteps{{
    {"Promote", "cannot promote to master"},
    {"AcceptWrites", "cannot make the server accept writes"},
    {"SwitchWal", "cannot pg_switch_wal"},
    {"Checkpoint", "cannot checkpoint"},
}};

const Variant& step_variant(PromoteError::Step s) {
  return kSteps[static_cast<std::size_t>(s)];
}

}  // namespace

std::string PromoteError::text() const {
  return std::string(step_variant(step_).text);
}

std::string PromoteError::description() const {
  return fmt::format("PromoteError :: {}", step_variant(step_).name);
}

std::string PromoteError::debug() const {
  // Each step's factory supplies a cause, which is printed after the step's name.
  return fmt::format("{} {{ source: {:?} }}", step_variant(step_).name, *cause_);
}

}  // namespace korvane::zeb
