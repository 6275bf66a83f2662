/*
 * Replaces configuration files in a data directory. Each new file is written under a unique name
 * next to its target, flushed and renamed over the target, so a reader sees either the old file or
 * the new one. TempFile owns the descriptor and the temporary path; its destructor unlinks that
 * path unless rename_onto cleared it, so every early return from replace removes the half-written
 * file. replace creates the file, hands it to a fill callback (a string write or a copy from an
 * open source) and then renames it. Alongside are helpers that read whole files, empty a data
 * directory, test for a control file, read ZebConfig's template and clear the backup tool's WAL
 * directory.
 */
#include "korvane/zeb/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/process.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb {
namespace {

using core::process::Fd;

// The relative parts used here, such as "data/zeb.conf", are appended after a separator. An
// absolute `relative` would replace `directory` entirely, as std::filesystem's operator/ does.
std::string join(const std::string& directory, std::string_view relative) {
  return (std::filesystem::path(directory) / relative).string();
}

// O_CLOEXEC keeps the descriptor from being inherited across exec by processes this program
// starts.
std::expected<Fd, core::OsError> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The error is read from errno right after the failed open, before any other call can change it.
  if (fd < 0)
    return std::unexpected(core::OsError::last());
  return Fd(fd);
}

// Reads up to `size` bytes, retrying when interrupted: 0 at the end of the file.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    // A read interrupted by a signal before any byte arrives returns -1 with EINTR and is
    // repeated. Other errors return -1 and leave errno for the caller.
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads in 64 KiB chunks until read returns 0, so a file of any length, NUL bytes included, comes
// back byte for byte.
std::expected<std::string, core::OsError> read_whole(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file)
    return std::unexpected(file.error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_some(file->get(), buffer, sizeof buffer);
    // errno still holds the read's error, because read_some returns straight after the failing
    // call.
    if (n < 0)
      return std::unexpected(core::OsError::last());
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// A new file in a directory under a unique name, removed again unless it was renamed.
class TempFile {
 public:
  // The stem gets a leading dot and six X's that mkostemp replaces in place through path.data().
  // Stem "zeb.conf" in "/data" gives a name like "/data/.zeb.conf.Zx81bq", and path then holds
  // that real name. On failure no file exists, so the error names the directory.
  static std::expected<TempFile, FileError> create_in(const std::string& directory,
                                                      std::string_view stem) {
    std::string path = join(directory, fmt::format(".{}.XXXXXX", stem));
    // mkostemp creates the file with mode 0600, whatever the file-creation mask.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(FileError(errno, directory));
    return TempFile(Fd(fd), std::move(path));
  }

  // The moved-from path is emptied so that only the new owner's destructor unlinks the file.
  // Because move assignment is deleted, a TempFile never takes over a second file.
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  // Once rename_onto has succeeded, path_ is empty and nothing is removed.
  ~TempFile() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }

  // write may accept fewer bytes than asked, for example up to a file-size limit. The loop retries
  // the rest and retries EINTR; the first other error names the temporary file.
  std::expected<void, FileError> write(std::string_view content) {
    while (!content.empty()) {
      const ssize_t n = ::write(fd_.get(), content.data(), content.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return std::unexpected(FileError(errno, path_));
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // A read error names the source path and a write error names the temporary file, so the caller
  // learns which side failed.
  std::expected<void, FileError> copy_from(const Fd& source, const std::string& source_path) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read_some(source.get(), buffer, sizeof buffer);
      if (n < 0)
        return std::unexpected(FileError(errno, source_path));
      if (n == 0)
        return {};
      if (auto written = write({buffer, static_cast<std::size_t>(n)}); !written)
        return written;
    }
  }

  // Flushes the file to disk and puts it in the place of `target`, in one step.
  std::expected<void, FileError> rename_onto(const std::string& target) {
    // Without the fsync, a crash after the rename could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd_.get()) != 0)
      return std::unexpected(FileError(errno, path_));
    // The temporary file sits in the target's directory, so rename replaces the target in one
    // step. On failure path_ is still set and the destructor removes the temporary file.
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return std::unexpected(FileError(errno, target));
    // The file now lives under the target's name, so the destructor must not unlink it.
    path_.clear();
    return {};
  }

 private:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;  // empty once renamed
};

// fill receives the open TempFile and returns expected<void, FileError>. Any failure returns
// before the rename, leaving the target untouched and the temporary file to the destructor.
template <typename Fill>
std::expected<void, FileError> replace(const std::string& pgdata, std::string_view name,
                                       Fill fill) {
  auto file = TempFile::create_in(pgdata, name);
  if (!file)
    return std::unexpected(file.error());
  if (auto filled = fill(*file); !filled)
    return filled;
  return file->rename_onto(join(pgdata, name));
}

}  // namespace

std::string FileError::text() const {
  return fmt::format("{} at path {:?}", core::OsError(code_).text(), path_);
}

std::string FileError::debug() const {
  return fmt::format("FileError {{ code: {}, path: {:?} }}", code_, path_);
}

std::expected<void, FileError> replace_file(const std::string& directory, std::string_view name,
                                            std::string_view content) {
  return replace(directory, name, [&](TempFile& file) { return file.write(content); });
}

std::expected<void, FileError> overwrite_with_master_config(const std::string& pgdata,
                                                            std::string_view content) {
  return replace_file(pgdata, "zeb.conf", content);
}

std::expected<void, FileError> overwrite_with_korvane_hba(const std::string& pgdata,
                                                          const std::string& source) {
  // The source is opened before any temporary file exists, so a source that cannot be opened
  // leaves no trace in pgdata. Its OsError code is kept and the source path is attached.
  auto from = open_for_reading(source);
  if (!from)
    return std::unexpected(FileError(from.error().code(), source));
  return replace(pgdata, "zeb_hba.conf",
                 [&](TempFile& file) { return file.copy_from(*from, source); });
}

std::expected<std::string, FileError> read_file(const std::string& path) {
  auto content = read_whole(path);
  if (!content)
    return std::unexpected(FileError(content.error().code(), path));
  return std::move(*content);
}

// Entries are listed completely before any is removed, so removal never disturbs a running
// iteration. A listing error, such as ENOENT for a missing pgdata, returns before anything is
// removed.
std::expected<void, FileError> empty_data_directory(const std::string& pgdata) {
  std::error_code failed;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator entry(pgdata, failed), end; !failed && entry != end;
       entry.increment(failed))
    entries.push_back(entry->path());
  if (failed)
    return std::unexpected(FileError(failed.value(), pgdata));
  for (const auto& entry : entries) {
    // remove_all takes a symbolic link itself, not the directory it names.
    std::filesystem::remove_all(entry, failed);
    if (failed)
      return std::unexpected(FileError(failed.value(), entry.string()));
  }
  return {};
}

// stat follows a symbolic link to the control file. ENOENT and ENOTDIR mean there is none; any
// other errno, such as EACCES, counts as present.
bool holds_database(const std::string& pgdata) {
  struct stat status;
  if (::stat(join(pgdata, "global/pg_control").c_str(), &status) == 0)
    return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// With path "/usr/local/zeb", this reads "/usr/local/zeb/data/zeb.conf". On failure the OsError
// becomes the cause and the file name goes into the error's text.
std::expected<std::string, Error> ZebConfig::read_cfg() const {
  const std::string file = join(path, "data/zeb.conf");
  auto content = read_whole(file);
  if (!content)
    return std::unexpected(Error::read_cfg(file, core::make_cause(content.error())));
  return std::move(*content);
}

// When stat on <backup_path>/wal fails, as it does when the directory does not exist, there is
// nothing to delete and the call succeeds.
std::expected<void, Error> ZebConfig::delete_stashel_wal() const {
  const std::string wal = join(backup_path, "wal");
  struct stat status;
  if (::stat(wal.c_str(), &status) != 0)
    return {};
  auto fail = [](int code) {
    return std::unexpected(Error::delete_wal(core::make_cause(core::OsError(code))));
  };

  // The deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(wal.c_str()), &::closedir);
  if (!directory)
    return fail(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is zeroed first to tell the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0)
        return fail(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  // As files only: a directory among them fails the whole, leaving what was removed removed.
  for (const std::string& name : names) {
    // Names are resolved against the already open directory's descriptor, so the wal path is not
    // looked up again for each file.
    if (::unlinkat(::dirfd(directory.get()), name.c_str(), 0) != 0)
      return fail(errno);
  }
  return {};
}

}  // namespace korvane::zeb
