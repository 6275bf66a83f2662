#include "tarvo/rest/base.hpp"

namespace tarvo::rest::base {

boost::asio::awaitable<BodyResult> Response::body() {
  auto got = co_await body_.recv();
  if (!got)
    co_return std::unexpected(core::make_cause(std::move(got).error()));
  co_return std::move(*got);
}

}  // namespace tarvo::rest::base

namespace tarvo::rest::base {

std::string_view reason_phrase(unsigned status) {
  // The client has always spelt these two its own way in its log lines.
  if (status == 203)
    return "Non Authoritative Information";
  if (status == 418)
    return "I'm a teapot";
  return core::http::reason_phrase(status).value_or("<unknown status code>");
}

}  // namespace tarvo::rest::base
