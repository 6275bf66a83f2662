/*
 * Drives an nghttp2 client session over a blocking loopback TCP socket, with all I/O in memory
 * mode. request() and reset() only queue frames; pump_until() flushes them through send_pending()
 * and feeds received bytes back into the session. The session's callbacks write into the
 * per-stream Reply entries in replies_, take request bodies from bodies_, and defer the bodies of
 * streams listed in held_. Tests read the results through reply(), connection_ended() and goaway()
 * after a pump returns.
 */
#include "korvane/rest/testing/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvane::rest::testing {

// Joins the DATA payloads in the order they arrived.
std::string H2Client::Reply::body() const {
  std::string out;
  for (const auto& frame : data)
    out += frame;
  return out;
}

// Returns the first header whose name matches exactly, byte for byte. An absent header and an
// empty value both give an empty string. :status is not among these headers, because on_header
// keeps it in status.
std::string H2Client::Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return {};
}

H2Client::H2Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  // TCP_NODELAY keeps small frames such as HEADERS or RST_STREAM from waiting to be coalesced with
  // later writes.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Let the client open more streams than the server allows before its SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
  // The session passes this to every callback as user_data, so the client must stay at one address
  // while the session lives.
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // Queues an empty SETTINGS frame; it goes out with the connection preface on the first pump.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// Closes the socket before freeing the session, so nothing more is sent.
H2Client::~H2Client() {
  disconnect();
  nghttp2_session_del(session_);
}

void H2Client::disconnect() {
  if (fd_ >= 0)
    ::close(fd_);
  // With fd_ at -1, every later pump returns false at once.
  fd_ = -1;
}

std::int32_t H2Client::request(std::string method, std::string path, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
  // Pseudo-headers come first because HTTP/2 requires them before regular fields; the caller's
  // headers are appended after them.
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::move(method)},
                                                             {":scheme", "http"},
                                                             {":authority", "127.0.0.1"},
                                                             {":path", std::move(path)}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  // Each nghttp2_nv points into fields, which lives until the submit call returns.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  // With an empty body no provider is passed, so HEADERS ends the stream and no DATA follows.
  const bool has_body = !body.empty();
  const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                         has_body ? &provider : nullptr, nullptr);
  // Stored after the submit because the stream id is only known then; read_body runs later, during
  // a pump, and finds the entry there.
  if (has_body)
    bodies_[id] = {std::move(body), 0};
  // Creates an empty Reply so reply(id) and pump_until_closed see the stream before any answer
  // arrives.
  replies_[id];
  return id;
}

std::int32_t H2Client::open_upload(std::string path) {
  // The one-byte body makes request attach a data provider. Adding the id to held_ before the next
  // pump makes read_body defer it, so only HEADERS leave.
  const auto id = request("POST", std::move(path), "-");
  held_.insert(id);
  return id;
}

void H2Client::reset(std::int32_t stream) {
  // Only queued; the RST_STREAM goes out on the next pump.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

// Drains everything the session has to send, looping because mem_send hands out one buffer at a
// time. Returns false on a session error or on a failed or zero-length write.
bool H2Client::send_pending() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    std::size_t sent = 0;
    // send may write fewer bytes than asked; the remainder is retried from the current offset.
    while (sent < static_cast<std::size_t>(n)) {
      const auto w = ::send(fd_, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (w <= 0)
        return false;
      sent += static_cast<std::size_t>(w);
    }
  }
}

bool H2Client::pump_until(const std::function<bool()>& done) {
  // A bound against a hang, not a measure: a sanitizer build on a loaded machine moves a
  // megabyte in several seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // Flushing on every round also sends frames that callbacks queued, such as SETTINGS ACK or
    // WINDOW_UPDATE, before waiting to read.
    if (ended_ || fd_ < 0 || !send_pending())
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd readable{fd_, POLLIN, 0};
    // Waits at most 50 ms so the deadline is rechecked and newly queued frames go out. A timeout
    // or an interrupted poll just loops.
    if (::poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0)
      continue;
    std::uint8_t buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // When the connection ends, done() is asked once more so that a condition such as
    // connection_ended() can report true.
    if (n <= 0) {
      ended_ = true;
      return done();
    }
    // The callbacks run inside mem_recv and fill replies_.
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0)
      return false;
  }
  return true;
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                        std::uint8_t, void* user_data) {
  auto& self = *static_cast<H2Client*>(user_data);
  // operator[] makes an entry for any stream id, including streams not opened through request.
  auto& reply = self.replies_[frame->hd.stream_id];
  std::string key(reinterpret_cast<const char*>(name), name_size);
  std::string text(reinterpret_cast<const char*>(value), value_size);
  if (key == ":status") {
    // stoi throws on a non-numeric status.
    reply.status = std::stoi(text);
  } else {
    reply.headers.emplace_back(std::move(key), std::move(text));
  }
  return 0;
}

int H2Client::on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t size, void* user_data) {
  auto& self = *static_cast<H2Client*>(user_data);
  // Each chunk that nghttp2 delivers becomes its own entry; body() joins them.
  self.replies_[stream].data.emplace_back(reinterpret_cast<const char*>(data), size);
  return 0;
}

int H2Client::on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code,
                       void* user_data) {
  auto& reply = static_cast<H2Client*>(user_data)->replies_[stream];
  reply.closed = true;
  // A normal close gives 0; a reset stream keeps the code carried by RST_STREAM.
  reply.error_code = error_code;
  return 0;
}

int H2Client::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  // Any GOAWAY sets the flag, whatever its error code, and nothing clears it.
  if (frame->hd.type == NGHTTP2_GOAWAY)
    static_cast<H2Client*>(user_data)->goaway_ = true;
  return 0;
}

ssize_t H2Client::read_body(nghttp2_session*, std::int32_t stream, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                            void* user_data) {
  auto& self = *static_cast<H2Client*>(user_data);
  // Deferring leaves the stream's DATA unsent without ending the stream.
  if (self.held_.contains(stream))
    return NGHTTP2_ERR_DEFERRED;
  auto& [body, sent] = self.bodies_[stream];
  // Copies as much as fits. For example, a 20000-byte body with length 16384 yields 16384 bytes,
  // then 3616 bytes flagged EOF on the next call.
  const auto n = std::min(length, body.size() - sent);
  std::memcpy(buf, body.data() + sent, n);
  sent += n;
  if (sent == body.size())
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace korvane::rest::testing
