#pragma once
// The program's configuration, built once at start-up from two layers over the built-in
// defaults: the file "config.yaml" in the working directory when it exists, then every
// environment variable whose lower-cased name begins with "korvane_" (see core/environment).
//
// Top-level keys: `zeb` and `api-port` of the program, and the consensus library's `cluster`,
// `ip`, `udp` and `hello-retry-interval` beside them. Other top-level keys are ignored; inside
// `cluster`, `zeb` and `udp` they are refused. `ip` and `zeb`'s `replica-pwd` must be given. A
// section given as null is read as an empty one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/tree.hpp"
#include "core/yaml.hpp"
#include "korvane/zeb/config.hpp"
#include "tarvo/config.hpp"

namespace korvane::config {

inline constexpr std::string_view kFileName = "config.yaml";
inline constexpr std::string_view kEnvironmentPrefix = "korvane_";
inline constexpr std::uint16_t kDefaultApiPort = 3000;

// Why the configuration could not be built. The cause names the key and the problem; no text of
// this error quotes the replication password.
class Error final : public core::Error {
 public:
  enum class Kind {
    ReadFile,   // path, source: the operating system's error
    ParseFile,  // path, source: the YAML syntax error
    Invalid,    // source: the reader's refusal
  };

  static Error read_file(std::string path, core::OsError source) {
    return {Kind::ReadFile, std::move(path), core::make_cause(source)};
  }
  static Error parse_file(std::string path, core::yaml::SyntaxError source) {
    return {Kind::ParseFile, std::move(path), core::make_cause(std::move(source))};
  }
  static Error invalid(core::tree::Error source) {
    return {Kind::Invalid, "", core::make_cause(std::move(source))};
  }

  Kind kind() const { return kind_; }
  // The configuration file, for ReadFile and ParseFile; empty otherwise.
  const std::string& path() const { return path_; }

  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  Error(Kind kind, std::string path, core::Cause source)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind_;
  std::string path_;
  core::Cause source_;
};

struct Config {
  zeb::ZebConfig zeb;                        // zeb
  std::uint16_t api_port = kDefaultApiPort;  // api-port
  tarvo::config::Config tarvo;               // cluster, ip, udp, hello-retry-interval

  // Reads "config.yaml" in `directory` when it exists (an absent file is an empty document),
  // lays `environment` over it and reads the result. The `pgdata` default is the UTF-8 value of
  // PGDATA in `environment`. The program passes its working directory and its environ.
  static std::expected<Config, Error> load(
      const std::filesystem::path& directory,
      std::span<const core::environment::Variable> environment);

  bool operator==(const Config&) const = default;
};

}  // namespace korvane::config
