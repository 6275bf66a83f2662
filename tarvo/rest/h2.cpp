/*
 * A minimal cleartext HTTP/2 client connection built on nghttp2 and an asio socket.
 * SendRequest::connect creates a Session on its own strand, runs Session::run there to connect and
 * send the preface and SETTINGS, and waits on a oneshot channel for the handshake outcome.
 * SendRequest::send posts each request to the strand, where submit opens a stream. The nghttp2
 * callbacks fill that stream's entry and hand the head, and later the body, back through oneshot
 * channels. Session state is touched only on the strand apart from the atomic over_ flag, and
 * dropping a SendRequest posts close().
 */
#include "tarvo/rest/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/log.hpp"

namespace tarvo::rest::h2 {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shares the client's log target, so connection failures appear alongside the client's own
// records.
constexpr std::string_view kTarget = "tarvo::rest::client";
// as_tuple makes each await yield an error_code tuple instead of throwing, so every failure is
// handled inline.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using HeadResult = std::expected<base::Response, core::Cause>;
using ReadyResult = std::expected<void, ConnectError>;

// nghttp2_nv wants non-const pointers but only reads them. The entry points straight into the
// viewed strings.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Errors in the system category keep their OS error number. Any other category, such as asio's
// eof, becomes a foreign "io" error with its message.
core::Cause io_cause(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return core::make_cause(core::OsError(ec.value()));
  return core::make_cause(core::ForeignError("io", ec.message()));
}

core::Cause http_cause(std::string text) {
  return core::make_cause(core::ForeignError("http2", std::move(text)));
}

// One connection: the nghttp2 session, its socket and its open streams. Lives on its strand;
// every member is touched only there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The socket is bound to the strand, so its completion handlers run there too.
  explicit Session(base::RuntimeExecutor::Strand strand) : strand_(strand), socket_(strand) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // session_ stays null when run never reached the handshake or nghttp2_session_client_new failed.
  ~Session() {
    if (session_ != nullptr)
      nghttp2_session_del(session_);
  }

  const base::RuntimeExecutor::Strand& strand() const { return strand_; }
  // Whether the connection has ended; read from any thread.
  bool over() const { return over_.load(std::memory_order_acquire); }

  // The driver task: connects, hands the handshake's outcome to `ready`, then reads until the
  // connection ends.
  asio::awaitable<void> run(tcp::endpoint peer, core::channel::OneshotSender<ReadyResult> ready);
  void submit(base::Request request, core::channel::OneshotSender<HeadResult> head);
  // Sends GOAWAY and closes once it is out; cancels a connect in progress.
  void close();

 private:
  // Per-stream state. head is held until the final response head is sent; body_reader is moved
  // into that Response; body is held until END_STREAM or a failure. request_body and request_sent
  // track how far read_body has copied the outgoing body.
  struct Stream {
    std::optional<core::channel::OneshotSender<HeadResult>> head;  // until the head is handed on
    std::optional<core::channel::OneshotSender<base::BodyResult>> body;
    std::optional<core::channel::OneshotReceiver<base::BodyResult>> body_reader;
    unsigned status = 0;
    std::vector<core::http::Header> headers;
    std::string data;
    std::string request_body;
    std::size_t request_sent = 0;
  };

  bool start_session();
  void kick_write();
  asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  // Takes what nghttp2 wants to send into out_; false on a session error.
  bool take_output();
  // Ends the connection: fails every open stream and closes the socket. `error` is logged unless
  // the owner asked for the end.
  void end(std::optional<std::string> error);
  Stream* find(std::int32_t id);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);

  base::RuntimeExecutor::Strand strand_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  // Receives up to 16 KiB per read, which is fed to nghttp2_session_mem_recv.
  std::array<std::uint8_t, 16384> in_{};
  // Frames taken from nghttp2 and waiting to be written. Only one write uses it at a time, guarded
  // by writing_.
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;  // the owner asked for the end
  bool ended_ = false;
  std::atomic<bool> over_{false};  // ended_, for the owner's thread
};

Session::Stream* Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Registers the four receive callbacks with `this` as user data; the destructor deletes the
// nghttp2 session before the Session goes. The callbacks object is freed right after client_new,
// which copies it. The empty SETTINGS frame is only queued, and nothing reaches the socket until
// take_output.
bool Session::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0)
    return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  const int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0)
    return false;
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
}

asio::awaitable<void> Session::run(tcp::endpoint peer,
                                   core::channel::OneshotSender<ReadyResult> ready) {
  // Holding self keeps the Session alive across every suspension of the driver.
  auto self = shared_from_this();
  auto [connect_ec] = co_await socket_.async_connect(peer, kAwait);
  // close() during the connect closes the socket and sets closing_, so either check reports the
  // connect as aborted.
  if (connect_ec || closing_) {
    auto ec = connect_ec ? connect_ec : asio::error::operation_aborted;
    ready.send(std::unexpected(ConnectError{ConnectError::Stage::Tcp, io_cause(ec)}));
    ended_ = true;
    over_.store(true, std::memory_order_release);
    co_return;
  }
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);

  // The handshake: the client preface and our SETTINGS frame.
  std::optional<core::Cause> failed;
  // take_output pulls the client preface and the queued SETTINGS into out_.
  if (!start_session() || !take_output()) {
    failed = http_cause("cannot start the HTTP/2 session");
  } else {
    // Setting writing_ keeps kick_write from starting write_loop on the same out_ while the
    // handshake write is in flight.
    writing_ = true;
    auto [write_ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kAwait);
    writing_ = false;
    if (write_ec)
      failed = io_cause(write_ec);
  }
  if (failed) {
    ready.send(std::unexpected(ConnectError{ConnectError::Stage::Handshake, *failed}));
    // The failure already went to ready, so end() gets no message and logs nothing.
    end(std::nullopt);
    co_return;
  }
  // A failed send means the connect coroutine no longer waits, so the connection is closed rather
  // than left idle.
  if (!ready.send({}))
    close();  // the owner stopped waiting
  // Flushes anything nghttp2 queued after the handshake bytes were taken.
  kick_write();

  while (!ended_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), kAwait);
    if (ec) {
      const bool clean = ec == asio::error::eof || ec == asio::error::operation_aborted;
      end(clean ? std::nullopt : std::optional(ec.message()));
      break;
    }
    // nghttp2_session_mem_recv runs the callbacks synchronously on this strand. A negative value
    // is a library error code, which becomes the logged error text.
    const auto rv = nghttp2_session_mem_recv(session_, in_.data(), n);
    if (rv < 0) {
      end(nghttp2_strerror(static_cast<int>(rv)));
      break;
    }
    // Receiving often queues frames of its own, such as SETTINGS acks, so a write is started after
    // every read.
    kick_write();
    // With no read or write wanted, for example once GOAWAY has passed both ways, the connection
    // ends cleanly.
    if (!writing_ && nghttp2_session_want_read(session_) == 0 &&
        nghttp2_session_want_write(session_) == 0) {
      end(std::nullopt);
    }
  }
}

void Session::submit(base::Request request, core::channel::OneshotSender<HeadResult> head) {
  // A request that arrives after close(), after end(), or before the handshake set up session_
  // fails its head at once.
  if (ended_ || closing_ || session_ == nullptr) {
    head.send(std::unexpected(http_cause("the connection is closed")));
    return;
  }
  // Cleartext HTTP/2 is spoken straight after the preface, so the scheme is always "http".
  // :authority is added only when the request has one.
  std::vector<nghttp2_nv> nv{header(":method", request.method), header(":scheme", "http"),
                             header(":path", request.path)};
  if (!request.authority.empty())
    nv.push_back(header(":authority", request.authority));
  for (const auto& h : request.headers)
    nv.push_back(header(h.name, h.value));

  Stream stream;
  // The body channel is created now, so its receiver can travel inside the Response once the head
  // arrives.
  auto [body, body_reader] = core::channel::oneshot<base::BodyResult>();
  stream.head.emplace(std::move(head));
  stream.body.emplace(std::move(body));
  stream.body_reader.emplace(std::move(body_reader));
  // read_body looks up the body by stream id, so the provider's data source is left empty.
  nghttp2_data_provider provider{};
  provider.read_callback = &read_body;
  const bool has_body = request.body.bytes.has_value();
  if (has_body)
    stream.request_body = std::move(*request.body.bytes);

  // nghttp2 copies the header fields, so `nv` may point into `request`.
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                 has_body ? &provider : nullptr, nullptr);
  // A negative id is an nghttp2 error code. The stream was never stored, so only its head channel
  // learns of the failure.
  if (id < 0) {
    stream.head->send(std::unexpected(http_cause(nghttp2_strerror(id))));
    return;
  }
  // nghttp2 runs callbacks only inside mem_send and mem_recv, which happen later on this strand,
  // so storing the stream after submit is early enough.
  streams_.emplace(id, std::move(stream));
  kick_write();
}

// Without a session the connect is still pending, and closing the socket makes run report it
// aborted. Otherwise a GOAWAY is queued, and write_loop ends the connection once nothing is left
// to read or write.
void Session::close() {
  if (closing_ || ended_)
    return;
  closing_ = true;
  if (session_ == nullptr) {
    boost::system::error_code ignored;
    socket_.close(ignored);  // cancels the connect
    return;
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  kick_write();
}

// Keeps at most one write_loop at a time. The spawned loop holds a shared_ptr, so the Session
// outlives it.
void Session::kick_write() {
  if (writing_ || ended_ || session_ == nullptr)
    return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

// Copies frames from nghttp2 until nothing is pending or about 64 KiB is gathered; the last frame
// may push past that. Each pointer from mem_send is valid only until the next call, so it is
// copied at once.
bool Session::take_output() {
  out_.clear();
  while (out_.size() < 65536) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Writes batch after batch until nghttp2 has nothing more. A frame or socket error ends the
// connection with that message.
asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> /*keep_alive*/) {
  while (!ended_) {
    if (!take_output()) {
      writing_ = false;
      end("cannot write HTTP/2 frames");
      co_return;
    }
    if (out_.empty())
      break;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kAwait);
    if (ec) {
      writing_ = false;
      end(ec.message());
      co_return;
    }
  }
  writing_ = false;
  if (!ended_ && nghttp2_session_want_read(session_) == 0 &&
      nghttp2_session_want_write(session_) == 0) {
    end(std::nullopt);  // GOAWAY is out, or the peer's arrived and no stream is left
  }
}

// Runs once. It fails every open stream at whichever stage it reached, head or body, then closes
// the socket, which aborts run's pending read. An error is logged only when the owner did not ask
// for the end.
void Session::end(std::optional<std::string> error) {
  if (ended_)
    return;
  ended_ = true;
  over_.store(true, std::memory_order_release);
  if (error && !closing_)
    KLOG_ERROR(kTarget, "http2 connection failed: {}", *error);
  const auto cause = http_cause(error ? *error : std::string("the connection closed"));
  for (auto& [id, stream] : streams_) {
    if (stream.head)
      stream.head->send(std::unexpected(cause));
    else if (stream.body)
      stream.body->send(std::unexpected(cause));
  }
  streams_.clear();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Called once per header field. Only response heads of streams still waiting for one are kept, so
// trailers and unknown streams pass. ":status" must be all digits: "204" gives 204, while "20x"
// returns a failure that resets the stream, and on_stream_close then fails the head.
int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
  auto& self = *static_cast<Session*>(user);
  Stream* stream = self.find(frame->hd.stream_id);
  if (frame->hd.type != NGHTTP2_HEADERS || stream == nullptr || !stream->head)
    return 0;  // trailers, or a stream nobody waits for
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned status = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
    if (ec != std::errc() || end != v.data() + v.size())
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    stream->status = status;
  } else {
    stream->headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

// An informational head, below 200, is dropped, and its headers are cleared for the final one. A
// final head is sent with the body receiver. END_STREAM then delivers the gathered data, so a
// HEADERS frame that ends the stream yields the head and an empty body in one call.
int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
    return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr)
    return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && stream->head) {
    if (stream->status < 200) {
      stream->headers.clear();  // an informational head: the final one follows
      return 0;
    }
    auto head = std::move(*stream->head);
    stream->head.reset();
    head.send(base::Response(stream->status, std::move(stream->headers),
                             std::move(*stream->body_reader)));
    stream->body_reader.reset();
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream->head && stream->body) {
    stream->body->send(std::move(stream->data));
    stream->body.reset();
  }
  return 0;
}

// Data is kept only while someone still waits for the body. Chunks for other streams are dropped.
int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
  auto& self = *static_cast<Session*>(user);
  if (Stream* stream = self.find(id); stream != nullptr && stream->body)
    stream->data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// A completed stream has already sent its head and body, so nothing is sent here. Otherwise the
// waiter is told which stage was cut, along with nghttp2's text for the HTTP/2 error code. Either
// way the entry is erased.
int Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& self = *static_cast<Session*>(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end())
    return 0;
  Stream& stream = it->second;
  const std::string reason = nghttp2_http2_strerror(code);
  if (stream.head) {
    stream.head->send(
        std::unexpected(http_cause("stream closed before the response head: " + reason)));
  } else if (stream.body) {
    stream.body->send(
        std::unexpected(http_cause("stream closed before the end of the body: " + reason)));
  }
  self.streams_.erase(it);
  return 0;
}

// Copies at most `length` bytes per call and flags EOF once all are copied. Example: 40,000 bytes
// with length 16,384 go out as 16,384, 16,384 and 7,232, with EOF on the third. An empty body
// yields 0 bytes with EOF on the first call.
ssize_t Session::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& self = *static_cast<Session*>(user);
  Stream* stream = self.find(id);
  if (stream == nullptr)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->request_body.size() - stream->request_sent);
  std::copy_n(stream->request_body.data() + stream->request_sent, n, buf);
  stream->request_sent += n;
  if (stream->request_sent == stream->request_body.size())
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<std::expected<SendRequest, ConnectError>> SendRequest::connect(
    const base::RuntimeExecutor& executor, tcp::endpoint peer) {
  // Each connection gets its own strand, on which every Session member is used.
  auto session = std::make_shared<Session>(executor.make_strand());
  // Held while waiting: when the waiting coroutine is cancelled, its going ends the connection.
  SendRequest sender(session);
  auto [ready, outcome] = core::channel::oneshot<ReadyResult>();
  // Starts the driver on the session's strand. Its handshake outcome comes back through `outcome`.
  executor.execute(session->strand(), session->run(peer, std::move(ready)));
  auto got = co_await outcome.recv();
  // An empty result means the sender was dropped without a value.
  if (!got) {
    co_return std::unexpected(
        ConnectError{ConnectError::Stage::Handshake, http_cause("the connection task ended")});
  }
  if (!*got)
    co_return std::unexpected(std::move(*got).error());
  co_return std::move(sender);
}

// The old session is released first, so its connection gets closed.
SendRequest& SendRequest::operator=(SendRequest&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
  }
  return *this;
}

// Reads only the atomic flag, so it can be called from the owner's thread. It requires a session,
// which a moved-from SendRequest does not hold.
bool SendRequest::closed() const {
  return session_->over();
}

SendRequest::~SendRequest() {
  release();
}

// close() must run on the strand, so it is posted there. The lambda holds the reference that keeps
// the Session alive until then, and after that the running coroutines keep their own.
void SendRequest::release() {
  if (!session_)
    return;
  auto session = std::move(session_);
  const auto strand = session->strand();
  asio::post(strand, [session = std::move(session)] { session->close(); });
}

// The request and head sender are moved onto the strand, where submit opens the stream. The
// Response carries the body receiver, so the body is awaited separately. If the head sender is
// dropped unsent, the call fails with "the connection task ended".
asio::awaitable<std::expected<base::Response, core::Cause>> SendRequest::send(
    base::Request request) {
  auto [head, answer] = core::channel::oneshot<HeadResult>();
  asio::post(session_->strand(),
             [session = session_, request = std::move(request), head = std::move(head)]() mutable {
               session->submit(std::move(request), std::move(head));
             });
  auto got = co_await answer.recv();
  if (!got)
    co_return std::unexpected(http_cause("the connection task ended"));
  co_return std::move(*got);
}

}  // namespace tarvo::rest::h2
