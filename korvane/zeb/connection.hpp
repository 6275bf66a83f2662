#pragma once
// The daemon's sessions. Every connection it opens gets a task of its own on the runtime's
// worker threads that drives it and, when the connection ends with an error, logs that error
// once (target "korvane::zeb"), at a level chosen by whoever opened it. Dropping the client
// ends the task quietly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/log.hpp"
#include "core/pg.hpp"

namespace korvane::zeb {

// Opens a connection with `conninfo` and starts its task on a strand of `workers`. The database
// client's error when the string cannot be read or no connection made.
boost::asio::awaitable<std::expected<core::pg::Client, core::pg::Error>> open_client(
    std::string conninfo, boost::asio::any_io_executor workers, core::log::Level level);

// A session for a single request, such as the HTTP API's on the local program database; a
// broken connection is logged as an error.
boost::asio::awaitable<std::expected<core::pg::Client, core::pg::Error>> one_off_client(
    std::string conninfo, boost::asio::any_io_executor workers);

}  // namespace korvane::zeb
