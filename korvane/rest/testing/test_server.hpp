#pragma once
// A listener on 127.0.0.1 with a small handler, run by a thread of its own, and a blocking raw
// TCP client to talk to it byte for byte.
//
// Routes of the handler:
//   /empty   404, no header, empty body
//   /echo    200 "text/plain", body "{method} {target} {body size} upgrade={upgrade header}"
//   /finite  200, a streamed body "a", "", "b", "c", then its end
//   /stream  200, a streamed body "one", "two", then nothing until the client goes
//   /big     200, one body of kBigSize bytes
//   /hold    200 once `hold_target` requests are held at the same time
//   /flood   200, a streamed body of 16 KiB chunks without end, counted as they are pulled
//   /throw   the handler fails

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "korvane/rest/limits.hpp"

namespace korvane::rest::testing {

inline constexpr std::size_t kBigSize = 3 * 1024 * 1024 + 17;

struct Counters {
  std::atomic<int> streams_made{0};
  std::atomic<int> streams_dropped{0};  // bodies of /stream destroyed
  std::atomic<int> holding{0};
  std::atomic<int> released{0};  // /hold handlers gone, answered or not
  std::atomic<int> chunks_pulled{0};
  std::atomic<int> handled{0};
  std::atomic<int> hold_target{200};
};

class TestServer {
 public:
  explicit TestServer(Limits limits = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  Counters& counters() { return counters_; }
  core::log::Capture& log() { return log_; }
  // Messages of target "korvane::rest" beginning with "server error: ".
  int server_errors() const;

 private:
  core::log::Capture log_;
  Counters counters_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Polls `done` every few milliseconds for up to `limit`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A blocking TCP client of 127.0.0.1 whose reads give up after five seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  RawClient();  // not yet connected
  bool connect(std::uint16_t port);
  ~RawClient();

  bool send(std::string_view bytes);
  // Reads until `bytes` holds `marker` (true) or the peer closes or five seconds pass (false).
  bool read_until(std::string_view marker);
  // Reads until the peer closes the connection; false after five seconds of silence.
  bool read_to_close();
  void close();

  // One chunked response: the head (up to the blank line) and the chunks' payloads, taken from
  // the front of `bytes`; nullopt while incomplete.
  struct Response {
    std::string head;
    std::vector<std::string> chunks;
    std::string body() const;
  };
  std::optional<Response> take_response();
  // Reads until a whole response is there and takes it.
  std::optional<Response> response();

  std::string bytes;  // received, not yet taken

 private:
  bool read_some();
  int fd_ = -1;
};

}  // namespace korvane::rest::testing
