#pragma once
// The one error interface of the system. Every error enumeration implements it; fallible calls
// return std::expected<T, E> with such an E.

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/format.hpp"

namespace core {

class Error {
 public:
  virtual ~Error() = default;

  // The fixed message of this error alone, without its causes.
  virtual std::string text() const = 0;
  // The next error of the chain, or nullptr.
  virtual const Error* cause() const { return nullptr; }
  // "{Enumeration} :: {Variant}", for example "Error :: TryLater".
  virtual std::string description() const = 0;
  // The diagnostic form, for example "ZebExpected" or "PushLog(NotLeader)".
  virtual std::string debug() const = 0;
};

// An owned, shareable cause. Errors are values that get copied into replies and events, so the
// chain is shared rather than deep-copied.
using Cause = std::shared_ptr<const Error>;

template <std::derived_from<Error> E>
Cause make_cause(E error) {
  return std::make_shared<const E>(std::move(error));
}

// The text followed, when there are causes, by "Caused by:" and one "  -> " line per cause.
std::string chain_text(const Error& error);
// The same for a message that is no error of its own, caused by `cause` (nullptr: none).
std::string chain_text(std::string text, const Error* cause);

// An error that enters from outside the system (errno, a library's message) and keeps its text.
class ForeignError final : public Error {
 public:
  ForeignError(std::string kind, std::string message)
      : kind_(std::move(kind)), message_(std::move(message)) {}

  std::string text() const override { return message_; }
  std::string description() const override { return kind_; }
  std::string debug() const override;

 private:
  std::string kind_;
  std::string message_;
};

// The error of a system call: the errno text as strerror gives it, and the number.
class OsError final : public Error {
 public:
  explicit OsError(int code) : code_(code) {}
  static OsError last();  // from errno

  int code() const { return code_; }
  std::string text() const override;
  std::string description() const override { return "OsError"; }
  std::string debug() const override;

 private:
  int code_;
};

}  // namespace core

// Every core::Error formats as its text; "{:?}" gives the debug form.
template <std::derived_from<core::Error> E>
struct fmt::formatter<E> : core::TextOrDebug {
  auto format(const E& error, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? error.debug() : error.text());
  }
};

// Unwraps an expected value or returns its error from the enclosing function (which must return
// a std::expected whose error type can be built from this one).
#define CORE_TRY(...)                                                   \
  ({                                                                    \
    auto&& core_try_result_ = (__VA_ARGS__);                            \
    if (!core_try_result_) {                                            \
      return ::std::unexpected(::std::move(core_try_result_).error());  \
    }                                                                   \
    ::std::move(core_try_result_).value();                              \
  })
