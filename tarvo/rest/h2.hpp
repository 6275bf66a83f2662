#pragma once
// The client side of one cleartext HTTP/2 connection with prior knowledge, over nghttp2 with
// the library's default settings.
//
//   auto sender = co_await h2::SendRequest::connect(executor, peer);
//   auto response = co_await sender->send(request);   // the head; the body follows
//
// The nghttp2 session, its socket and its driver task live on one strand of the workers; the
// owner of a SendRequest talks to them only through posted calls and one-shot replies, from any
// one coroutine on any executor. Dropping the SendRequest ends the connection: open streams are
// cancelled and the driver task finishes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>

#include "core/error.hpp"
#include "tarvo/rest/base.hpp"

namespace tarvo::rest::h2 {

class Session;

// Why a connection could not be opened.
struct ConnectError {
  enum class Stage { Tcp, Handshake };
  Stage stage;
  core::Cause source;
};

// The error of the operating system behind an Asio error code.
core::Cause io_cause(const boost::system::error_code& ec);
// An error of the HTTP/2 exchange, with its text.
core::Cause http_cause(std::string text);

class SendRequest {
 public:
  // Opens a TCP connection to `peer`, performs the client handshake and starts the connection's
  // driver task through `executor`. The driver logs "http2 connection failed: {error}" when the
  // connection ends with an error; a clean end is not logged.
  static boost::asio::awaitable<std::expected<SendRequest, ConnectError>> connect(
      const base::RuntimeExecutor& executor, boost::asio::ip::tcp::endpoint peer);

  SendRequest(SendRequest&&) noexcept = default;
  SendRequest& operator=(SendRequest&&) noexcept;
  ~SendRequest();

  // Whether the connection has already ended (for instance closed by the peer); a connection
  // that has not may still end before the next request reaches it.
  bool closed() const;

  // Sends `request` on a new stream and waits for the final response head. Fails when the
  // connection is closed or cannot take the request, or ends before the head arrives.
  boost::asio::awaitable<std::expected<base::Response, core::Cause>> send(base::Request request);

 private:
  explicit SendRequest(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  void release();

  std::shared_ptr<Session> session_;
};

}  // namespace tarvo::rest::h2
