/*
 * Maps each Error::Kind to a name and a fixed message through a table indexed by the enum's value.
 * text, description and debug all read that table. WrongUser builds its message from the stored
 * user instead of the table's empty text.
 */
#include "korvane/init_error.hpp"

#include <array>
#include <string_view>

namespace korvane::init {
namespace {

struct Variant {
  std::string_view name;
  std::string_view text;
};

// Indexed by Error::Kind.
constexpr std::array<Variant, 6> kVariants{{
    {"Api", "unexpected rest api error"},
    {"HttpServer", "error starting http server"},
    {"Listener", "cannot init listener node"},
    {"WrongUser", ""},
    {"Stopped", "node removed from cluster and stopped"},
    {"Zeb", "cannot start database"},
}};
// This catches a table whose last entry is not Zeb; it does not check the order of the middle
// entries.
static_assert(kVariants.back().name == "Zeb");

const Variant& variant(Error::Kind kind) {
  return kVariants[static_cast<std::size_t>(kind)];
}

}  // namespace

Error Error::wrong_user(std::string admin_user) {
  // WrongUser carries no cause: the configured user is its only detail.
  Error error(Kind::WrongUser, nullptr);
  error.user_ = std::move(admin_user);
  return error;
}

std::string Error::text() const {
  if (kind_ == Kind::WrongUser)
    return fmt::format("please run this program as user '{}'", user_);
  return std::string(variant(kind_).text);
}

std::string Error::description() const {
  return fmt::format("Error :: {}", variant(kind_).name);
}

std::string Error::debug() const {
  const std::string_view name = variant(kind_).name;
  if (kind_ == Kind::WrongUser)
    return fmt::format("{}({:?})", name, user_);
  // A kind with neither a user nor a source prints its bare name, e.g. "Stopped".
  if (source_)
    return fmt::format("{}({:?})", name, *source_);
  return std::string(name);
}

}  // namespace korvane::init
