// The whole HTTP front of a connection: protocol sniffing, HTTP/1.1 and HTTP/2 (prior
// knowledge), with a small handler behind it. The server's end is one side of a socket pair; the
// test plays the client on the other, writing the input in pieces (the first byte picks their
// size) and running the io_context until nothing is ready after each, then closing its side.
//
// Properties: the executor never blocks and never spins (each piece settles within a bounded
// number of handlers); whatever the server writes begins as its protocol does (a status line, a
// SETTINGS frame); once the client has closed, the connection is closed and no task or timer
// of it is left (and libFuzzer's leak check finds nothing kept).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "fuzz/common.hpp"
#include "korvane/rest/connection.hpp"

namespace {

namespace net = boost::asio;
namespace base = korvane::rest::base;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// More than any input needs to settle; a front that keeps handlers coming without input spins.
constexpr int kMaxHandlers = 200'000;

class Finite final : public base::ChunkStream {
 public:
  net::awaitable<std::optional<std::string>> next() override {
    static constexpr std::string_view kChunks[] = {"a", "", "b"};
    if (at_ == std::size(kChunks))
      co_return std::nullopt;
    co_return std::string(kChunks[at_++]);
  }

 private:
  std::size_t at_ = 0;
};

// /empty: 404 without a body; /stream: a streamed body; /throw: the handler fails; anything
// else echoes the method, the target and the body's length.
net::awaitable<base::Response> handle(base::Request request) {
  if (request.target == "/empty")
    co_return base::Response{404, {}, base::Body::full()};
  if (request.target == "/stream")
    co_return base::Response{200, {{"content-type", "text/plain"}},
                             base::Body::stream(std::make_unique<Finite>())};
  if (request.target == "/throw")
    throw std::runtime_error("handler failed");
  co_return base::Response{
      200,
      {{"content-type", "text/plain"}},
      base::Body::full(request.method + " " + request.target + " " +
                       std::to_string(request.body.size()))};
}

class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(); }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;  // the server closed or its buffer is full: the rest is not taken
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What the server wrote since the last call; how many bytes.
  std::size_t drain() {
    char chunk[16384];
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0)
        return total;
      if (received.size() < 64)
        received.append(chunk, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
      total += static_cast<std::size_t>(n);
    }
  }
  void finish() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  std::string received;  // the first bytes the server wrote

 private:
  int fd_;
};

// Runs ready handlers until none is ready and the server writes nothing more.
void settle(net::io_context& io, Client& client) {
  int handlers = 0;
  for (;;) {
    const std::size_t ran = io.poll();
    handlers += static_cast<int>(ran);
    FUZZ_CHECK(handlers < kMaxHandlers);
    if (ran == 0 && client.drain() == 0)
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  static constexpr std::size_t kPieces[] = {1, 7, 64, 1000, 1 << 20};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  std::string_view input = fuzz::text(data + 1, size - 1);
  const bool http2 = input.starts_with(kPreface);

  {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    Client client(fds[1]);
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.assign(net::ip::tcp::v4(), fds[0]);
    korvane::rest::Limits limits;
    limits.header_bytes = 2048;
    limits.body_bytes = 8192;
    bool served = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          co_await korvane::rest::connection::serve(std::move(socket), handle, limits);
          served = true;
        },
        net::detached);

    settle(io, client);
    while (!input.empty() && !served) {
      client.write(input.substr(0, piece));
      input.remove_prefix(std::min(piece, input.size()));
      settle(io, client);
    }
    client.finish();
    settle(io, client);
    FUZZ_CHECK(served);
    // Nothing of the connection is left waiting: no read, no timer, no stream task.
    FUZZ_CHECK(io.poll() == 0 && io.stopped());

    const std::string& out = client.received;
    if (!out.empty()) {
      if (http2)
        FUZZ_CHECK(out.size() < 4 || out[3] == 0x04);  // the server's SETTINGS come first
      else
        FUZZ_CHECK(std::string_view("HTTP/1.").starts_with(out.substr(0, 7)));
    }
  }
  return 0;
}
