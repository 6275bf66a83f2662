#pragma once
// What the peer client hands to its HTTP/2 connection and gets back: the request as the caller
// built it, the response head with a body that is read later, and the executor on which the
// connection's own tasks run.
//
// A response's body arrives after its head; `Response::body` waits for the rest of it. Both
// sides of a response may live on different threads: the connection fills it on its strand, the
// client reads it on the main thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace tarvo::rest::base {

// The body of a request: nothing, or a byte buffer.
struct Body {
  std::optional<std::string> bytes;
};

struct Request {
  std::string method;     // "GET", "POST", "PATCH"
  std::string authority;  // "10.0.0.1:8080" or "[fd00::1]:8080"; empty: the connection's peer
  std::string path;       // path and query, "/node?ip=10.0.0.2&role=zeb"
  std::vector<core::http::Header> headers;
  Body body;
};

// The whole body of a response, or the HTTP library's error that ended it early.
using BodyResult = std::expected<std::string, core::Cause>;

class Response {
 public:
  Response(unsigned status, std::vector<core::http::Header> headers,
           core::channel::OneshotReceiver<BodyResult> body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  unsigned status() const { return status_; }
  const std::vector<core::http::Header>& headers() const { return headers_; }

  // Waits for the rest of the body. Once only: a second call fails like a closed stream.
  boost::asio::awaitable<BodyResult> body();

 private:
  unsigned status_;
  std::vector<core::http::Header> headers_;
  core::channel::OneshotReceiver<BodyResult> body_;
};

// The standard reason phrase of a status as the client's log lines give it, "Not Found" for 404;
// "<unknown status code>" when the number has none.
std::string_view reason_phrase(unsigned status);

// The executor handed to the HTTP/2 connection: it starts a background task of the connection
// as an independent task on the runtime's worker threads and keeps no handle to it. The tasks
// of one connection share a strand so that they never run at once.
class RuntimeExecutor {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit RuntimeExecutor(boost::asio::any_io_executor workers) : workers_(std::move(workers)) {}

  Strand make_strand() const { return boost::asio::make_strand(workers_); }

  void execute(const Strand& strand, boost::asio::awaitable<void> task) const {
    boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
  }

 private:
  boost::asio::any_io_executor workers_;
};

}  // namespace tarvo::rest::base
