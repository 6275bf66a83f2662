/*
 * Builds the chain text of an error and its causes, and the text and debug forms of foreign and OS
 * errors.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace core {

std::string chain_text(const Error& error) { return chain_text(error.text(), error.cause()); }

std::string chain_text(std::string text, const Error* cause) {
  std::string out = std::move(text);
  // With no cause the text comes back unchanged, with no "Caused by:" line.
  if (cause != nullptr) {
    out += "\nCaused by:";
    for (; cause != nullptr; cause = cause->cause()) {
      out += "\n  -> ";
      out += cause->text();
    }
  }
  return out;
}

std::string ForeignError::debug() const { return fmt::format("{}({:?})", kind_, message_); }

OsError OsError::last() { return OsError(errno); }

std::string OsError::text() const {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = strerror_r(code_, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code_);
}

// The message field repeats the full text, os error number included.
std::string OsError::debug() const { return fmt::format("Os {{ code: {}, message: {:?} }}", code_, text()); }

}  // namespace core
