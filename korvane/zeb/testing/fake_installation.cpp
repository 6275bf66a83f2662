#include "korvane/zeb/testing/fake_installation.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvane::zeb::testing {
namespace {

namespace fs = std::filesystem;

// Records its name and then each argument on a line of its own, indented; then, when held,
// waits; then prints its .out file and ends as its .exit file says. As zeb_ctl it keeps the
// server's state in the file "running": its action is its last argument. A held call waits
// until the file "release" exists (a held stop also ends once the server no longer runs, as
// a stop that waits for the server does), and fails with 124 after thirty seconds; zeb_ctl's
// immediate stop is never held.
constexpr std::string_view kRecorder = R"sh(#!/bin/sh
root=$(dirname "$0")/../..
{ basename "$0"; for a in "$@"; do printf '  %s\n' "$a"; done; } >> "$root/calls"
for action in "$@"; do :; done
case " $* " in *" immediate "*) held=no ;; *) [ -f "$0.hold" ] && held=yes || held=no ;; esac
if [ "$held" = yes ]; then
  deadline=$(($(date +%s) + 30))
  until [ -f "$root/release" ] || { [ "$action" = stop ] && [ ! -f "$root/running" ]; }; do
    [ "$(date +%s)" -lt "$deadline" ] || exit 124
    sleep 0.01
  done
fi
[ -f "$0.out" ] && cat "$0.out"
if [ -f "$0.signal" ]; then kill -"$(cat "$0.signal")" $$; fi
code=$(cat "$0.exit" 2>/dev/null || echo 0)
if [ "$(basename "$0")" = zeb_ctl ]; then
  case "$action" in
    start) [ "$code" = 0 ] && touch "$root/running" ;;
    stop) [ "$code" = 0 ] && rm -f "$root/running" ;;
    status) [ -f "$0.exit" ] || [ -f "$root/running" ] || code=3 ;;
  esac
fi
exit "$code"
)sh";

constexpr std::string_view kPrograms[] = {"zeb_ctl", "zeb_rewind", "zeb_controldata",
                                          "zeb_bootstrap", "stashel"};

void write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

FakeInstallation::FakeInstallation() {
  std::string pattern = (fs::temp_directory_path() / "korvane-zeb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(path() + "/bin");
  fs::create_directories(path() + "/data");
  for (auto program : kPrograms) {
    write(bin(program), kRecorder);
    fs::permissions(bin(program), fs::perms::owner_all);
  }
}

FakeInstallation::~FakeInstallation() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

ZebConfig FakeInstallation::config() const {
  ZebConfig config;
  config.path = path();
  config.pgdata = root_ + "/data";
  config.backup_path = root_ + "/backup";
  config.replica_user = "replicator";
  config.replica_pwd = "s3cret";
  return config;
}

void FakeInstallation::exit_with(std::string_view program, int code, int signal) {
  write(bin(program) + ".exit", fmt::format("{}\n", code));
  if (signal != 0)
    write(bin(program) + ".signal", fmt::format("{}\n", signal));
  else
    fs::remove(bin(program) + ".signal");
}

void FakeInstallation::print(std::string_view program, std::string_view text) {
  write(bin(program) + ".out", text);
}

bool FakeInstallation::running() const {
  return fs::exists(root_ + "/running");
}

void FakeInstallation::set_running(bool running) {
  if (running)
    write(root_ + "/running", "");
  else
    fs::remove(root_ + "/running");
}

void FakeInstallation::hold(std::string_view program) {
  fs::remove(root_ + "/release");
  write(bin(program) + ".hold", "");
}

void FakeInstallation::release() {
  for (auto program : kPrograms)
    fs::remove(bin(program) + ".hold");
  write(root_ + "/release", "");
}

void FakeInstallation::remove(std::string_view program) {
  fs::remove(bin(program));
}

std::vector<std::vector<std::string>> FakeInstallation::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(root_ + "/calls");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  ") && !calls.empty())
      calls.back().push_back(line.substr(2));
    else
      calls.push_back({line});
  }
  return calls;
}

void FakeInstallation::forget_calls() {
  fs::remove(root_ + "/calls");
}

}  // namespace korvane::zeb::testing
