#pragma once
// The error with which a start-up path or the run loop ends. The program logs it with its cause
// chain and ends with status 255, except for Stopped, which ends with status 0.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "korvane/zeb/error.hpp"

namespace korvane::init {

class Error final : public core::Error {
 public:
  // In the order of the variants' table; the comment is what each one carries.
  enum class Kind {
    Api,         // source: the peer client's error
    HttpServer,  // source: the I/O error of the HTTP server's listener
    Listener,    // source: the error of discovery and joining
    WrongUser,   // user: the configured `admin-user`
    Stopped,     //
    Zeb,         // source: the database supervision's error
  };

  // One constructor per variant, named after it. Every `source` is non-null.
  static Error api(core::Cause source) { return {Kind::Api, std::move(source)}; }
  static Error http_server(core::Cause source) { return {Kind::HttpServer, std::move(source)}; }
  static Error listener(core::Cause source) { return {Kind::Listener, std::move(source)}; }
  static Error wrong_user(std::string admin_user);
  static Error stopped() { return Error(Kind::Stopped, nullptr); }
  static Error zeb(zeb::Error source) { return {Kind::Zeb, core::make_cause(std::move(source))}; }

  Kind kind() const { return kind_; }
  // The user the program must run as, for WrongUser; empty otherwise.
  const std::string& user() const { return user_; }

  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  Error(Kind kind, core::Cause source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  core::Cause source_;
  std::string user_;
};

}  // namespace korvane::init
