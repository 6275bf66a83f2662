#pragma once
// A blocking HTTP/2 client with prior knowledge for tests, over nghttp2's client session: submit
// requests, then pump frames until a condition holds.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvane::rest::testing {

class H2Client {
 public:
  struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> data;  // one entry per DATA frame payload
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's close (RST_STREAM)
    std::string body() const;
    std::string header(std::string_view name) const;
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request; it goes out with the next pump.
  std::int32_t request(std::string method, std::string path, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {});
  // Submits a POST whose body never comes: its HEADERS go out, then the stream waits.
  std::int32_t open_upload(std::string path);
  void reset(std::int32_t stream);
  // Sends what is queued and reads until `done` holds (true), the connection ends or five
  // seconds pass (false).
  bool pump_until(const std::function<bool()>& done);
  bool pump_until_closed(std::int32_t stream) {
    return pump_until([&] { return replies_[stream].closed; });
  }
  void disconnect();

  Reply& reply(std::int32_t stream) { return replies_[stream]; }
  bool connection_ended() const { return ended_; }
  bool goaway() const { return goaway_; }

 private:
  bool send_pending();
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                     void*);
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;  // to send, sent so far
  std::set<std::int32_t> held_;  // uploads whose body is withheld
  bool ended_ = false;
  bool goaway_ = false;
};

}  // namespace korvane::rest::testing
