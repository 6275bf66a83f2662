/*
 * A loopback HTTP/2 server for tests that runs its own io_context on one thread. The accept loop
 * spawns one serve coroutine per connection, and each coroutine owns an nghttp2 server session.
 * That session's callbacks collect each request's pseudo-headers into a Stream record keyed by
 * stream id. Once a request has fully arrived, answer records it, asks the script and submits a
 * response whose body read_answer feeds piece by piece. serve alternates between flushing queued
 * output and reading input until the session is done, the socket fails or an answer asked for a
 * close.
 */
#include "tarvo/rest/testing/peer.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarvo::rest::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaited operations yield an (error_code, result) tuple instead of throwing, so every loop below
// checks ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Per-stream state; `sent` counts the body bytes already handed to nghttp2.
struct Stream {
  Seen request;
  std::string body;
  std::size_t sent = 0;
  bool reset = false;  // after the first half of the body
};

}  // namespace

struct ScriptedPeer::Impl {
  Impl(Script s, bool ipv6)
      : script(std::move(s)),
        acceptor(io, tcp::endpoint(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0)) {}

  Script script;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Declared after `acceptor`, so the acceptor is already bound when this runs; binding to port 0
  // lets the system pick a free port, which is read back here.
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Seen> seen;  // guarded by mutex
  // Also guarded by mutex, because connections() reads it from the test's thread.
  std::size_t accepted = 0;

  asio::awaitable<void> accept();
  asio::awaitable<void> serve(tcp::socket socket, std::size_t index);
  // Whether the connection is to be closed after this answer.
  bool answer(nghttp2_session* session, std::int32_t id, Stream& stream);
};

namespace {

// The user data of every callback of one session; it lives in the serve coroutine's frame for as
// long as the session does.
struct Connection {
  ScriptedPeer::Impl* peer;
  std::size_t index;
  std::map<std::int32_t, Stream> streams;
  bool close = false;  // once the answers are out
};

// Only a request's HEADERS frame creates a stream record; on_header and on_frame_recv ignore
// stream ids that have none.
int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    c.streams[frame->hd.stream_id].request.connection = c.index;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  auto& c = *static_cast<Connection*>(user);
  auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end())
    return 0;
  // Only :method, :path and :authority are kept; every other header is dropped.
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    it->second.request.method = std::move(v);
  else if (n == ":path")
    it->second.request.path = std::move(v);
  else if (n == ":authority")
    it->second.request.authority = std::move(v);
  return 0;
}

// Example: an 8-byte body with reset gives end 4, so the first call copies at most 4 bytes and the
// next call, with sent 4, fails and resets the stream. A reset body never gets the EOF flag. A
// 1-byte reset body sends nothing, because end/2 is 0.
ssize_t read_answer(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                    std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void*) {
  auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  std::size_t end = stream->body.size();
  if (stream->reset) {
    if (stream->sent >= end / 2)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
    end /= 2;
  }
  const std::size_t n = std::min(length, end - stream->sent);
  std::copy_n(stream->body.data() + stream->sent, n, buf);
  stream->sent += n;
  if (stream->sent == stream->body.size() && !stream->reset)
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// END_STREAM marks the whole request as received, whether it came on the HEADERS frame or on the
// last DATA frame. `close` is OR-ed, so once one answer asks for a close, it stays set.
int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Connection*>(user);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto it = c.streams.find(frame->hd.stream_id);
  if (it != c.streams.end())
    c.close |= c.peer->answer(session, frame->hd.stream_id, it->second);
  return 0;
}

// Erasing frees the Stream that answer registered as the stream's user data, so read_answer must
// not run for this id again.
int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  static_cast<Connection*>(user)->streams.erase(id);
  return 0;
}

// Writes out what the session has queued; false when the socket fails.
asio::awaitable<bool> flush(tcp::socket& socket, nghttp2_session* session, std::string& out) {
  // Each chunk from nghttp2_session_mem_send is copied into `out` before the next call. Everything
  // queued is gathered into one buffer and written once. The loop stops at the first return that
  // is not positive.
  out.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session, &data);
    if (n <= 0)
      break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out.empty())
    co_return true;
  // `out` belongs to serve, so the buffer outlives the write.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
  co_return !ec;
}

}  // namespace

// The request is recorded before the script runs, so silent answers show up in seen() too. A
// silent answer submits nothing and leaves the stream open.
bool ScriptedPeer::Impl::answer(nghttp2_session* session, std::int32_t id, Stream& stream) {
  {
    std::lock_guard lock(mutex);
    seen.push_back(stream.request);
  }
  Answer a = script(stream.request);
  if (a.silent)
    return false;
  stream.body = std::move(a.body);
  stream.reset = a.reset_body;
  const std::string status = std::to_string(a.status);
  // 7 is the length of ":status".
  nghttp2_nv nv[] = {{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())), 7,
                      status.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_data_provider provider{};
  provider.read_callback = &read_answer;
  // Points into a std::map node, which stays in place while other streams are added.
  nghttp2_session_set_stream_user_data(session, id, &stream);
  // An empty body gets no data provider, so the HEADERS frame alone ends the stream.
  nghttp2_submit_response(session, id, nv, 1, stream.body.empty() ? nullptr : &provider);
  return a.close;
}

asio::awaitable<void> ScriptedPeer::Impl::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec)
      co_return;
    // The index is taken under the mutex because connections() reads `accepted` from another
    // thread.
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = accepted++;
    }
    // All connections run concurrently on the peer's single thread, so the script is never called
    // twice at once.
    asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
  }
}

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> ScriptedPeer::Impl::serve(tcp::socket socket, std::size_t index) {
  Connection connection{this, index, {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session* session = nullptr;
  // `connection` is passed as user data; its address stays valid because it lives in the coroutine
  // frame.
  nghttp2_session_server_new(&session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);
  // Also frees the session when the peer stops with this task still waiting.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(session,
                                                                         &nghttp2_session_del);
  // The server's own SETTINGS frame, with defaults, is queued and goes out with the first flush.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::array<std::uint8_t, 16384> in{};
  std::string out;
  for (;;) {
    if (!co_await flush(socket, session, out))
      co_return;
    // This is checked after the flush, so the response that asked for the close is written before
    // the GOAWAY. From here on the task only drains reads until the client closes, and never goes
    // back to the main loop.
    if (connection.close) {
      // A polite close: GOAWAY, then the end of our side; the client ends the rest.
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      if (!co_await flush(socket, session, out))
        co_return;
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), kAwait);
        if (ec)
          co_return;
      }
    }
    // Neither reading nor writing is wanted once both sides have finished, for instance after a
    // GOAWAY exchange.
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0)
      co_return;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), kAwait);
    // A read error or input that nghttp2 rejects ends the task; the socket closes when the frame
    // is destroyed.
    if (ec || nghttp2_session_mem_recv(session, in.data(), n) < 0)
      co_return;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ScriptedPeer::ScriptedPeer(Script script, bool ipv6)
    : impl_(std::make_unique<Impl>(std::move(script), ipv6)) {
  // The accept loop is spawned before the thread starts, so io.run() has work and does not return
  // at once.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // stop() abandons every waiting coroutine; join must finish before impl_ and its io_context are
  // destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedPeer::port() const {
  return impl_->port;
}

std::vector<Seen> ScriptedPeer::seen() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller never holds the lock.
  return impl_->seen;
}

std::size_t ScriptedPeer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

ScriptedPeer::Script always(Answer answer) {
  return [answer](const Seen&) { return answer; };
}

ScriptedPeer::Script in_turn(std::vector<Answer> answers) {
  // Example: with {A, B}, the requests get A, B, B, B… because `next` is clamped to the last
  // index.
  return [answers = std::move(answers), next = std::size_t{0}](const Seen&) mutable {
    const Answer& a = answers[std::min(next, answers.size() - 1)];
    ++next;
    return a;
  };
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

}  // namespace tarvo::rest::testing
