#include "korvane/rest/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/rest/connection.hpp"

namespace korvane::rest::http2 {

namespace {

namespace net = boost::asio;
using net::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 200;
constexpr std::int32_t kWindowSize = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Per header field as HTTP/2 counts a header list's size.
constexpr std::size_t kFieldOverhead = 32;
// Room for the headers that a client usually sends, to spare their vector its growth steps.
constexpr std::size_t kExpectedHeaders = 6;

// Headers that only mean something to one HTTP/1.1 hop; HTTP/2 forbids them in a message.
constexpr std::string_view kConnectionHeaders[] = {"connection", "keep-alive", "proxy-connection",
                                                   "transfer-encoding", "upgrade"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The session's memory comes from a pool of the connection's own, where the records that every
// stream makes and drops (the stream, its header block, its frames) are found again by the next
// stream. Each block leads with its size, which the pool needs back.
namespace session_memory {

constexpr std::size_t kLead = alignof(std::max_align_t);

std::pmr::memory_resource& pool(void* user_data) {
  return *static_cast<std::pmr::memory_resource*>(user_data);
}

void* allocate(std::size_t size, void* user_data) {
  if (size > std::numeric_limits<std::size_t>::max() - kLead)
    return nullptr;
  try {
    auto* block = static_cast<unsigned char*>(pool(user_data).allocate(size + kLead));
    std::memcpy(block, &size, sizeof size);
    return block + kLead;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t size_of(void* pointer) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(pointer) - kLead, sizeof size);
  return size;
}

void release(void* pointer, void* user_data) {
  if (pointer == nullptr)
    return;
  auto* block = static_cast<unsigned char*>(pointer) - kLead;
  pool(user_data).deallocate(block, size_of(pointer) + kLead);
}

void* allocate_zeroed(std::size_t count, std::size_t size, void* user_data) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    return nullptr;
  void* pointer = allocate(count * size, user_data);
  if (pointer != nullptr)
    std::memset(pointer, 0, count * size);
  return pointer;
}

void* reallocate(void* pointer, std::size_t size, void* user_data) {
  if (pointer == nullptr)
    return allocate(size, user_data);
  void* moved = allocate(size, user_data);
  if (moved != nullptr) {
    std::memcpy(moved, pointer, std::min(size, size_of(pointer)));
    release(pointer, user_data);
  }
  return moved;
}

}  // namespace session_memory

// Waits until `timer` is cancelled (a wake-up) or the awaiting task is.
net::awaitable<void> wait_woken(net::steady_timer& timer) {
  timer.expires_at(net::steady_timer::time_point::max());
  co_await timer.async_wait(kAsTuple);
}

// One stream of the connection, from its first header to its close.
struct Stream {
  explicit Stream(std::int32_t id, net::any_io_executor executor)
      : id(id), drained(executor), gone(executor) {}

  std::int32_t id;
  base::Request request;
  std::size_t header_bytes = 0;
  std::size_t body_bytes = 0;  // also of a body that the handler does not read, which is dropped
  Clock::time_point begun = Clock::now();
  bool refused = false;     // reset for its size or slowness; never handed on
  bool dispatched = false;  // its request is read whole and handed on

  // The chunk being framed; the task pulls the next one once it is all taken.
  std::string pending;
  std::size_t taken = 0;
  bool body_ended = false;
  bool closed = false;
  net::steady_timer drained;  // woken when `pending` is taken or the stream closes
  net::steady_timer gone;     // woken when the stream closes, which cancels its task
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::ip::tcp::socket& socket, Handler handler, const Limits& limits)
      : socket_(socket),
        handler_(std::move(handler)),
        limits_(limits),
        wake_writer_(socket.get_executor()),
        deadlines_(socket.get_executor()),
        idle_since_(Clock::now()) {}

  ~Connection() {
    if (session_ != nullptr)
      nghttp2_session_del(session_);
  }

  net::awaitable<void> run(std::string_view already_read) {
    if (!start()) {
      connection::log_server_error("cannot start an HTTP/2 session");
      co_return;
    }
    co_await ((read_loop(already_read) || write_loop()) || watch_deadlines());
    close_streams();
    if (!error_.empty())
      connection::log_server_error(error_);
  }

 private:
  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
      return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_library_error);
    nghttp2_mem memory{&memory_, session_memory::allocate, session_memory::release,
                       session_memory::allocate_zeroed, session_memory::reallocate};
    const int created = nghttp2_session_server_new3(&session_, callbacks, this, nullptr, &memory);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0)
      return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowSize)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_bytes)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) ==
               0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize) == 0;
  }

  // Feeds what the client sends to the session. Returns on a clean close or a broken
  // connection; after a protocol error it stops reading and lets the writer send the GOAWAY.
  net::awaitable<void> read_loop(std::string_view already_read) {
    std::vector<std::uint8_t> bytes(kReadChunk);
    if (feed(already_read.data(), already_read.size())) {
      for (;;) {
        auto [error, n] = co_await socket_.async_read_some(net::buffer(bytes), kAsTuple);
        if (error) {
          if (error != net::error::eof)
            error_ = error.message();
          co_return;
        }
        if (!feed(bytes.data(), n))
          break;
      }
    }
    net::steady_timer never(socket_.get_executor());
    co_await wait_woken(never);
  }

  bool feed(const void* data, std::size_t size) {
    const auto result =
        nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
    if (result < 0) {
      error_ = nghttp2_strerror(static_cast<int>(result));
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    wake_writer();
    return result >= 0;
  }

  // Sends whatever the session has queued; ends once the session wants neither to read nor to
  // write (after a GOAWAY) or the connection breaks.
  net::awaitable<void> write_loop() {
    for (;;) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          error_ = nghttp2_strerror(static_cast<int>(n));
          co_return;
        }
        if (n == 0)
          break;
        auto [error, written] = co_await net::async_write(
            socket_, net::buffer(data, static_cast<std::size_t>(n)), kAsTuple);
        if (error) {
          error_ = error.message();
          co_return;
        }
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        co_return;
      }
      co_await wait_woken(wake_writer_);
    }
  }

  // Resets a stream whose request is not read within the request limit, and says goodbye to a
  // client that keeps the connection open without any stream for too long.
  net::awaitable<void> watch_deadlines() {
    for (;;) {
      const auto now = Clock::now();
      auto next = now + limits_.idle;
      if (streams_.empty()) {
        next = idle_since_ + limits_.idle;
        if (next <= now)
          break;
      }
      for (auto& [id, stream] : streams_) {
        if (stream->dispatched || stream->refused)
          continue;
        const auto due = stream->begun + limits_.request_read;
        if (due <= now) {
          stream->refused = true;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          wake_writer();
        } else {
          next = std::min(next, due);
        }
      }
      deadlines_.expires_at(next);
      co_await deadlines_.async_wait(kAsTuple);
    }
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
    co_await wait_woken(deadlines_);
  }

  void wake_writer() { wake_writer_.cancel(); }

  void close_streams() {
    closed_ = true;
    for (auto& [id, stream] : streams_)
      end_stream(*stream);
    streams_.clear();
  }

  static void end_stream(Stream& stream) {
    stream.closed = true;
    stream.drained.cancel();
    stream.gone.cancel();
  }

  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto stream = std::allocate_shared<Stream>(net::recycling_allocator<Stream>(),
                                               frame->hd.stream_id, self.socket_.get_executor());
    stream->request.headers.reserve(kExpectedHeaders);
    nghttp2_session_set_stream_user_data(self.session_, frame->hd.stream_id, stream.get());
    self.streams_.emplace(frame->hd.stream_id, std::move(stream));
    self.deadlines_.cancel();
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                       std::size_t value_size, std::uint8_t, void* user_data) {
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr || stream->refused)
      return 0;
    stream->header_bytes += name_size + value_size + kFieldOverhead;
    if (stream->header_bytes > of(user_data).limits_.header_bytes) {
      stream->refused = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    std::string text(reinterpret_cast<const char*>(value), value_size);
    auto& request = stream->request;
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.target = std::move(text);
    } else if (key == ":authority") {
      request.headers.push_back({"host", std::move(text)});
    } else if (!key.starts_with(':')) {
      request.headers.push_back({key, std::move(text)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t size, void* user_data) {
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (stream == nullptr || stream->refused)
      return 0;
    const auto& limits = of(user_data).limits_;
    auto& request = stream->request;
    stream->body_bytes += size;
    if (stream->body_bytes > limits.body_bytes) {
      stream->refused = true;
      request.body.clear();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    if (limits.keeps_body(request.method, request.target))
      request.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
      return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    auto& self = of(user_data);
    auto found = self.streams_.find(frame->hd.stream_id);
    if (found == self.streams_.end() || found->second->refused)
      return 0;
    (void)session;
    self.dispatch(found->second);
    return 0;
  }

  // A GOAWAY with an error code ends the connection because of the client's protocol error.
  static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        self.error_.empty()) {
      self.error_ = self.library_error_.empty() ? nghttp2_http2_strerror(frame->goaway.error_code)
                                                : std::move(self.library_error_);
    }
    return 0;
  }

  static int on_library_error(nghttp2_session*, int, const char* message, std::size_t size,
                              void* user_data) {
    of(user_data).library_error_.assign(message, size);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    auto& self = of(user_data);
    if (self.closed_)
      return 0;
    auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end())
      return 0;
    auto stream = std::move(found->second);
    self.streams_.erase(found);
    if (self.streams_.empty())
      self.idle_since_ = Clock::now();
    end_stream(*stream);
    return 0;
  }

  void dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    net::co_spawn(socket_.get_executor(), run_stream(shared_from_this(), stream), net::detached);
  }

  // The task of one stream. Once the stream closes (the client reset it, or the connection
  // went), its answer is cancelled, and the handler and the body with it.
  static net::awaitable<void> run_stream(std::shared_ptr<Connection> self,
                                         std::shared_ptr<Stream> stream) {
    co_await (respond(self, stream) || until_closed(*stream));
  }

  // Once the answer is complete this task is cancelled; it must then end without awaiting
  // again, which would throw the cancellation as an exception on every request.
  static net::awaitable<void> until_closed(Stream& stream) {
    auto cancellation = co_await net::this_coro::cancellation_state;
    while (!stream.closed && cancellation.cancelled() == net::cancellation_type::none)
      co_await wait_woken(stream.gone);
  }

  // The handler's answer, then its body chunk by chunk. Never throws.
  static net::awaitable<void> respond(std::shared_ptr<Connection> self,
                                      std::shared_ptr<Stream> stream) {
    try {
      auto response = co_await self->handler_(std::move(stream->request));
      if (stream->closed)
        co_return;
      const bool streamed = response.body.is_stream();
      if (!streamed) {
        stream->pending = (co_await response.body.next()).value_or(std::string());
        stream->body_ended = true;
      }
      if (!self->submit(*stream, response, streamed || !stream->pending.empty())) {
        self->reset_failed(*stream, "cannot submit a response");
        co_return;
      }
      while (streamed) {
        while (!stream->closed && !stream->pending.empty())
          co_await wait_woken(stream->drained);
        if (stream->closed)
          co_return;
        auto chunk = co_await response.body.next();
        if (stream->closed)
          co_return;
        if (chunk && chunk->empty())
          continue;
        if (chunk) {
          stream->pending = std::move(*chunk);
          stream->taken = 0;
        } else {
          stream->body_ended = true;
        }
        nghttp2_session_resume_data(self->session_, stream->id);
        self->wake_writer();
        if (!chunk)
          break;
      }
    } catch (const std::exception& e) {
      // Once the stream is closed, this is the cancellation that closing it caused.
      self->reset_failed(*stream, e.what());
    } catch (...) {
      self->reset_failed(*stream, "unknown exception");
    }
  }

  void reset_failed(Stream& stream, std::string_view error) {
    if (!stream.closed) {
      connection::log_server_error(error);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
    }
  }

  bool submit(Stream& stream, const base::Response& response, bool has_body) {
    char status[8];
    const auto status_end = std::to_chars(std::begin(status), std::end(status), response.status).ptr;
    nva_.clear();
    lowered_.clear();
    lowered_.reserve(response.headers.size());  // the fields point into it: it must not move
    add_field(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
    add_field("date", connection::http_date_now());
    for (const auto& header : response.headers) {
      std::string_view name = header.name;
      if (std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        lowered_.push_back(lower(name));
        name = lowered_.back();
      }
      if (std::ranges::find(kConnectionHeaders, name) != std::end(kConnectionHeaders))
        continue;
      add_field(name, header.value);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    const int submitted = nghttp2_submit_response(session_, stream.id, nva_.data(), nva_.size(),
                                                  has_body ? &provider : nullptr);
    wake_writer();
    return submitted == 0;
  }

  // One field of a header block; the session copies it at once.
  void add_field(std::string_view name, std::string_view value) {
    nva_.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  // Frames what the stream's task has handed over; defers while it waits for the next chunk.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.pending.size() - stream.taken);
    if (n > 0) {
      std::memcpy(buf, stream.pending.data() + stream.taken, n);
      stream.taken += n;
      if (stream.taken == stream.pending.size()) {
        stream.pending.clear();
        stream.taken = 0;
        stream.drained.cancel();
      }
    }
    if (stream.pending.empty() && stream.body_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
  }

  net::ip::tcp::socket& socket_;  // used only while run() runs
  Handler handler_;               // outlives every stream task, which holds this connection
  const Limits limits_;
  std::pmr::unsynchronized_pool_resource memory_;  // the session's; it outlives the session
  nghttp2_session* session_ = nullptr;
  // The open streams.
  std::map<std::int32_t, std::shared_ptr<Stream>, std::less<>,
           net::recycling_allocator<std::pair<const std::int32_t, std::shared_ptr<Stream>>>>
      streams_;
  net::steady_timer wake_writer_;
  net::steady_timer deadlines_;   // woken early when a stream begins
  Clock::time_point idle_since_;  // when the last stream closed
  bool closed_ = false;           // run() has ended; the stream tasks leave the session alone
  std::string error_;             // what ended the connection, empty for a clean close
  std::string library_error_;     // the library's latest complaint about the client
  // Reused by every response's header block.
  std::vector<nghttp2_nv> nva_;
  std::vector<std::string> lowered_;  // names that a route gave in upper case, lowered
};

}  // namespace

net::awaitable<void> serve(net::ip::tcp::socket& socket, std::string_view already_read,
                           Handler handler, const Limits& limits) {
  auto connection = std::make_shared<Connection>(socket, std::move(handler), limits);
  co_await connection->run(already_read);
}

}  // namespace korvane::rest::http2
