/*
 * Loads the program's configuration in stages. It reads the optional YAML file, parses it into a
 * tree and lays the environment variables over that tree. It then reads the consensus library's
 * keys, the zeb section and api-port from the merged tree. Each stage wraps its failure in an
 * Error of its own kind, so the caller gets one error whose cause chain names the stage and the
 * key.
 */
#include "korvane/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace korvane::config {
namespace {

namespace tree = core::tree;

// The order of kKeys must match the Key enumerators, which index it both in Record::find and in
// the zeb error prefix.
constexpr std::string_view kKeys[] = {"zeb", "api-port"};
enum Key : std::size_t { kZeb, kApiPort };

// Closes the descriptor on every return path of read_if_present, including the error return inside
// the read loop.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { ::close(fd_); }

  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole text of the file, or nothing when there is no such file.
std::expected<std::optional<std::string>, core::OsError> read_if_present(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; any other open failure is returned as an error.
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(core::OsError::last());
  }
  FileDescriptor file(fd);
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    // A zero-byte read marks end of file. Otherwise the loop keeps appending chunks of up to 4096
    // bytes, and it retries a read interrupted by a signal.
    if (n == 0)
      return text;
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(core::OsError::last());
    }
  }
}

// Reads the configuration from its merged tree; an absent `pgdata` takes `pgdata_default`.
std::expected<Config, tree::Error> read_config(const tree::Node& root,
                                               std::optional<std::string> pgdata_default) {
  // The consensus library's keys come first, so that an empty configuration is reported by its
  // missing `ip`.
  auto consensus = CORE_TRY(tree::read<tarvo::config::Config>(root));
  // Skip lets the consensus library's keys and any unknown top-level key pass this record without
  // being refused.
  auto r = CORE_TRY(tree::Record::open(root, {"struct Config", kKeys, tree::Unknown::Skip}));
  const tree::Node* zeb = r.find(kZeb);
  // An absent or null zeb section is read as an empty mapping, so a missing replica-pwd is
  // reported inside zeb rather than as a type error. within prefixes the reader's error with
  // "zeb".
  auto zeb_config = zeb::read_zeb_config(
      zeb != nullptr && !zeb->is_null() ? *zeb : tree::Node::mapping(), std::move(pgdata_default));
  if (!zeb_config)
    return std::unexpected(std::move(zeb_config).error().within(kKeys[kZeb]));
  // Read before the record is built: a failed read returns out of the initializer, which would
  // skip the destruction of the members already made.
  const auto api_port = CORE_TRY(r.optional(kApiPort, kDefaultApiPort));
  return Config{
      .zeb = std::move(*zeb_config),
      .api_port = api_port,
      .tarvo = std::move(consensus),
  };
}

}  // namespace

std::string Error::text() const {
  switch (kind_) {
    case Kind::ReadFile:
      return fmt::format("cannot read configuration file {}", path_);
    case Kind::ParseFile:
      return fmt::format("cannot parse configuration file {}", path_);
    case Kind::Invalid:
      return "invalid configuration";
  }
  // Reached only for a value outside the enumerators, and then the text is empty.
  return {};
}

std::string Error::description() const {
  switch (kind_) {
    case Kind::ReadFile:
      return "Error :: ReadFile";
    case Kind::ParseFile:
      return "Error :: ParseFile";
    case Kind::Invalid:
      return "Error :: Invalid";
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ReadFile:
      // {:?} shows the path quoted, followed by the source error's own debug form.
      return fmt::format("ReadFile {{ path: {:?}, source: {} }}", path_, source_->debug());
    case Kind::ParseFile:
      return fmt::format("ParseFile {{ path: {:?}, source: {} }}", path_, source_->debug());
    case Kind::Invalid:
      return fmt::format("Invalid {{ source: {} }}", source_->debug());
  }
  return {};
}

std::expected<Config, Error> Config::load(
    const std::filesystem::path& directory,
    std::span<const core::environment::Variable> environment) {
  const auto path = directory / kFileName;
  auto text = read_if_present(path);
  if (!text)
    return std::unexpected(Error::read_file(path.string(), text.error()));
  tree::Node root;
  // An absent file leaves root as a default node, which the readers take as an empty document.
  if (*text) {
    auto parsed = core::yaml::parse(**text);
    if (!parsed)
      return std::unexpected(Error::parse_file(path.string(), std::move(parsed).error()));
    root = std::move(*parsed);
  }
  // The environment is laid over the file's tree before anything is read, so a variable wins over
  // the file's value for the same key.
  core::environment::overlay(root, environment, kEnvironmentPrefix);
  auto config = read_config(root, core::environment::find(environment, "PGDATA"));
  if (!config)
    return std::unexpected(Error::invalid(std::move(config).error()));
  return std::move(*config);
}

}  // namespace korvane::config
