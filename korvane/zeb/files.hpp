#pragma once
// The data directory's configuration files, replaced in one step each. The installation's
// template and the backup tool's WAL directory are ZebConfig's (config.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace korvane::zeb {

// An operating-system error of a file operation, with the file it concerns.
class FileError final : public core::Error {
 public:
  FileError(int code, std::string path) : code_(code), path_(std::move(path)) {}

  int code() const { return code_; }
  const std::string& path() const { return path_; }

  // "No space left on device (os error 28) at path \"/data/.zeb.conf.Zx81bq\"".
  std::string text() const override;
  std::string description() const override { return "FileError"; }
  std::string debug() const override;

 private:
  int code_;
  std::string path_;
};

// Replaces <pgdata>/zeb.conf with `content`. The bytes go into a new, uniquely named file of the
// data directory (owner read and write only, which the target then keeps), which is flushed to
// disk and renamed onto the target. On failure the target is unchanged and the new file gone; a
// failed write names the new file.
std::expected<void, FileError> overwrite_with_master_config(const std::string& pgdata,
                                                            std::string_view content);

// Replaces <directory>/<name> with `content`, as above.
std::expected<void, FileError> replace_file(const std::string& directory, std::string_view name,
                                            std::string_view content);

// Replaces <pgdata>/zeb_hba.conf, as above, with a copy of the file at `source`, which is opened
// first: when it cannot be, nothing else happens.
std::expected<void, FileError> overwrite_with_korvane_hba(const std::string& pgdata,
                                                          const std::string& source);

// The bytes of the file at `path`.
std::expected<std::string, FileError> read_file(const std::string& path);

// Removes everything in the data directory `pgdata`, which itself stays (it may be a mount
// point): what a base backup needs before it copies the leader's data again. A symbolic link
// in it is removed, not what it points to. The first entry that cannot be removed ends it.
std::expected<void, FileError> empty_data_directory(const std::string& pgdata);

// Whether the data directory `pgdata` holds a database that a server could start from, which
// has its control file global/pg_control. A missing or empty directory holds none, nor one that
// a failed base backup left without its control file (the backup writes it last). A control file
// that cannot be looked at for another reason counts as there: its data is never copied over.
bool holds_database(const std::string& pgdata);

}  // namespace korvane::zeb
