#pragma once
// A ZEB installation in a temporary directory whose programs only record how they were called
// and end as told: for checking argument lists, exit-status judgements and the probe's rules
// without a database server. zeb_ctl keeps whether the server runs: a successful start makes
// it run, a successful stop ends it, and its status action ends with 0 while it runs and with 3
// (not running) otherwise, unless exit_with told zeb_ctl a status.

#include <string>
#include <string_view>
#include <vector>

#include "korvane/zeb/config.hpp"

namespace korvane::zeb::testing {

class FakeInstallation {
 public:
  // bin/zeb_ctl, zeb_rewind, zeb_controldata, zeb_bootstrap and stashel, each ending with
  // status 0 (zeb_ctl status: 3, no server running yet) and printing nothing until told
  // otherwise.
  FakeInstallation();
  ~FakeInstallation();
  FakeInstallation(const FakeInstallation&) = delete;
  FakeInstallation& operator=(const FakeInstallation&) = delete;

  const std::string& root() const { return root_; }
  std::string path() const { return root_ + "/zeb"; }  // the settings' `path`
  std::string bin(std::string_view program) const {
    return path() + "/bin/" + std::string(program);
  }
  // Settings naming this installation, the data directory root()/data and a test password.
  ZebConfig config() const;

  // From now on `program` ends with `code`, or is killed by `signal` when that is not 0.
  void exit_with(std::string_view program, int code, int signal = 0);
  // From now on `program` writes `text` on its standard output first.
  void print(std::string_view program, std::string_view text);
  void remove(std::string_view program);
  // From now on each call of `program` waits, once it has recorded its call, until release()
  // (a stop of zeb_ctl also until the server no longer runs; zeb_ctl's immediate stop does not
  // wait), and fails with status 124 when nothing releases it within ten seconds. release()
  // lets the waiting calls go and ends every hold.
  void hold(std::string_view program);
  void release();
  // Whether the server runs, as zeb_ctl's start and stop left it; set_running stands for
  // whatever else starts or ends a server (a daemon that ended leaving it running, a crash).
  bool running() const;
  void set_running(bool running);

  // Every call so far: the program's name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const;
  void forget_calls();

 private:
  std::string root_;
};

}  // namespace korvane::zeb::testing
