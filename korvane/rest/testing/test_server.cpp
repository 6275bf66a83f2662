/*
 * Runs the real listener on an ephemeral loopback port, on its own thread, with a handler whose
 * paths script behaviours: echo, finite and endless streams, a large body, requests that wait for
 * each other, an unending flood and a throwing handler. Counters shared with the test thread
 * record what the handler and its streams did. RawClient speaks HTTP/1.1 over a plain socket,
 * buffering raw bytes and cutting chunked responses out of them. eventually() polls a condition
 * from the test thread.
 */
#include "korvane/rest/testing/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "korvane/rest/listener.hpp"

namespace korvane::rest::testing {

namespace {

namespace net = boost::asio;
using base::Body;
using base::Request;
using base::Response;

// Suspends only the calling coroutine, using a timer on that coroutine's executor.
net::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

// Yields `chunks`, then either ends or waits until it is cancelled.
class Chunks final : public base::ChunkStream {
 public:
  // counters may be null, and then nothing is counted. When it is set, streams_made minus
  // streams_dropped is the number of streams still alive.
  Chunks(std::vector<std::string> chunks, bool endless, Counters* counters)
      : chunks_(std::move(chunks)), endless_(endless), counters_(counters) {
    if (counters_ != nullptr)
      ++counters_->streams_made;
  }
  ~Chunks() override {
    if (counters_ != nullptr)
      ++counters_->streams_dropped;
  }

  // An empty string in chunks_ is yielded like any other chunk; it does not mark the end.
  net::awaitable<std::optional<std::string>> next() override {
    if (next_ < chunks_.size())
      co_return chunks_[next_++];
    // The 24-hour wait lasts beyond any test. Cancelling it throws out of next() instead of
    // returning nullopt.
    if (endless_)
      co_await sleep(std::chrono::hours(24));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool endless_;
  Counters* counters_;
};

class Flood final : public base::ChunkStream {
 public:
  explicit Flood(Counters& counters) : counters_(counters) {}
  // Never ends. Each pull adds one to chunks_pulled and yields 16 KiB, so chunks_pulled shows how
  // many chunks the server has pulled.
  net::awaitable<std::optional<std::string>> next() override {
    ++counters_.chunks_pulled;
    co_return std::string(16 * 1024, 'f');
  }

 private:
  Counters& counters_;
};

net::awaitable<Response> handle(Request request, Counters& counters) {
  ++counters.handled;
  // The query is cut off only for matching; /echo still reports the full target.
  const auto path = request.target.substr(0, request.target.find('?'));
  if (path == "/echo") {
    std::string upgrade;
    // Header names are compared exactly, so only a lowercase upgrade header is seen, and the last
    // one wins.
    for (const auto& header : request.headers) {
      if (header.name == "upgrade")
        upgrade = header.value;
    }
    // For example, POST /echo?x=1 with a 5-byte body and no upgrade header answers "POST /echo?x=1
    // 5 upgrade=".
    co_return Response{200,
                       {{"content-type", "text/plain"}},
                       Body::full(fmt::format("{} {} {} upgrade={}", request.method, request.target,
                                              request.body.size(), upgrade))};
  }
  // Yields a, an empty chunk, b and c, then ends; nothing is counted.
  if (path == "/finite") {
    co_return Response{200,
                       {},
                       Body::stream(std::make_unique<Chunks>(
                           std::vector<std::string>{"a", "", "b", "c"}, false, nullptr))};
  }
  if (path == "/stream") {
    co_return Response{200,
                       {{"content-type", "text/event-stream"}, {"connection", "Keep-Alive"}},
                       Body::stream(std::make_unique<Chunks>(std::vector<std::string>{"one", "two"},
                                                             true, &counters))};
  }
  if (path == "/big")
    co_return Response{200, {}, Body::full(std::string(kBigSize, 'x'))};
  if (path == "/hold") {
    // Release runs when the coroutine frame is destroyed, so released counts both answered holds
    // and cancelled ones.
    struct Release {
      Counters& counters;
      ~Release() { ++counters.released; }
    } release{counters};
    ++counters.holding;
    // Each /hold request checks every 5 ms until hold_target requests are holding. With
    // hold_target 3, the first two wait for the third.
    while (counters.holding.load() < counters.hold_target) {
      co_await sleep(std::chrono::milliseconds(5));
    }
    co_return Response{200, {}, Body::full("held")};
  }
  if (path == "/flood")
    co_return Response{200, {}, Body::stream(std::make_unique<Flood>(counters))};
  // Throws out of the handler coroutine instead of answering.
  if (path == "/throw")
    throw std::runtime_error("handler failed");
  co_return Response{404, {}, Body::full()};
}

}  // namespace

TestServer::TestServer(Limits limits) {
  // The pointer is captured so that every handler made for a connection refers to this server's
  // counters.
  auto* counters = &counters_;
  // Port 0 lets the system choose a free port.
  auto bound = listen(
      io_, {net::ip::make_address("127.0.0.1"), 0},
      [counters] {
        return Handler([counters](Request r) { return handle(std::move(r), *counters); });
      },
      limits);
  if (!bound)
    throw std::runtime_error(bound.error().text());
  for (const auto& message : log_.messages("korvane::rest")) {
    const auto colon = message.rfind(':');
    if (message.starts_with("Listening on http://127.0.0.1:")) {
      port_ = static_cast<std::uint16_t>(std::stoi(message.substr(colon + 1)));
    }
  }
  // The thread starts only after the port is known, so tests can connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  // stop makes run return on the server thread even while connections are open, so join does not
  // wait for them to close.
  io_.stop();
  thread_.join();
}

int TestServer::server_errors() const {
  int count = 0;
  for (const auto& message : log_.messages("korvane::rest")) {
    if (message.starts_with("server error: "))
      ++count;
  }
  return count;
}

// Checks done every 5 ms on the calling thread and returns false once limit has passed with done
// still false.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RawClient::RawClient() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 5 s receive timeout makes recv fail on a silent server instead of blocking, so the read
  // methods return false.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::RawClient(std::uint16_t port) : RawClient() {
  if (!connect(port))
    throw std::runtime_error("cannot connect");
}

// Kept separate from construction so a test can make the socket now and connect later.
bool RawClient::connect(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::read_some() {
  char buffer[16384];
  const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0)
    return false;
  bytes.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::read_until(std::string_view marker) {
  // The marker is searched in everything buffered, including bytes left from earlier reads.
  while (bytes.find(marker) == std::string::npos) {
    if (!read_some())
      return false;
  }
  return true;
}

// Reads until the peer closes and keeps every byte in bytes.
bool RawClient::read_to_close() {
  for (;;) {
    char buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0)
      return true;
    // A reset counts as a close; a timeout or any other error gives false.
    if (n < 0)
      return errno == ECONNRESET;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawClient::Response::body() const {
  std::string out;
  for (const auto& chunk : chunks)
    out += chunk;
  return out;
}

// Cuts one chunked response off the front of bytes; the head keeps the CRLF of its last header
// line. Nothing is consumed until the whole response is buffered, up to the zero chunk and its
// final CRLF. A partial response returns nullopt and can be retried after more reads.
std::optional<RawClient::Response> RawClient::take_response() {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos)
    return std::nullopt;
  Response response{bytes.substr(0, head_end + 2), {}};
  std::size_t at = head_end + 4;
  for (;;) {
    const auto line_end = bytes.find("\r\n", at);
    if (line_end == std::string::npos)
      return std::nullopt;
    // Chunk sizes are hex, so "10" means 16 bytes; stoul throws on a size line that is not hex.
    const auto size = std::stoul(bytes.substr(at, line_end - at), nullptr, 16);
    // Requires the size line's CRLF, the data and the data's CRLF. For the zero chunk, that last
    // CRLF is the blank line that ends the response.
    if (bytes.size() < line_end + 2 + size + 2)
      return std::nullopt;
    if (size == 0) {
      // Adding 4 skips the zero line's CRLF and the blank line, leaving any following response in
      // bytes.
      bytes.erase(0, line_end + 4);
      return response;
    }
    response.chunks.push_back(bytes.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
}

// Returns nullopt if the connection ends or times out before a complete response arrives.
std::optional<RawClient::Response> RawClient::response() {
  for (;;) {
    if (auto taken = take_response())
      return taken;
    if (!read_some())
      return std::nullopt;
  }
}

}  // namespace korvane::rest::testing
