/*
 * Tests the listener through TestServer and real clients. It covers the startup log line and the
 * bind error, many connections at once, recovery after accepts fail for lack of descriptors, and
 * curl speaking both HTTP/1.1 and HTTP/2 on one port. Responses are checked through the echo
 * route's body.
 */
#include "korvane/rest/listener.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvane/rest/testing/test_server.hpp"

namespace korvane::rest {
namespace {

namespace net = boost::asio;
using testing::RawClient;
using testing::TestServer;

TEST(Listener, LogsItsAddressAndASecondListenOnItFailsWithTheBindError) {
  TestServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(
      server.log().messages("korvane::rest"),
      std::vector<std::string>{fmt::format("Listening on http://127.0.0.1:{}", server.port())});
  net::io_context other;
  // A second listener on a fresh io_context and the already bound port. Address reuse does not
  // allow two listening sockets on one port, so the bind fails with EADDRINUSE, and its handler
  // factory is never called.
  auto second =
      listen(other, {net::ip::make_address("127.0.0.1"), server.port()}, [] { return Handler(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), EADDRINUSE);
  EXPECT_TRUE(second.error().text().starts_with("Address already in use")) << second.error().text();
}

TEST(Listener, ManyConnectionsAtOnceAreAllServed) {
  TestServer server;
  std::vector<std::unique_ptr<RawClient>> clients;
  // All 300 requests are sent before any response is read, so every connection is open at the same
  // time.
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(fmt::format("GET /echo?{} HTTP/1.1\r\nHost: x\r\n\r\n", i)));
  }
  for (int i = 0; i < 300; ++i) {
    auto response = clients[i]->response();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body(), fmt::format("GET /echo?{} 0 upgrade=", i));
  }
}

TEST(Listener, FailedAcceptIsLoggedAndTheLoopGoesOn) {
  TestServer server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<RawClient>());
  // No descriptor is left for the server's accept; the connections wait in the backlog.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Counts the process's open descriptors, including the one this directory listing holds open.
  const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                  std::filesystem::directory_iterator());
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open - 1);  // the listing's own descriptor is gone
  // With the soft limit equal to the descriptors in use, the server's next accept fails with "Too
  // many open files".
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& client : clients)
    EXPECT_TRUE(client->connect(server.port()));
  const bool logged = testing::eventually([&] {
    const auto messages = server.log().messages("korvane::rest");
    return std::ranges::count(messages,
                              "error accepting incoming connection: Too many open files") > 0;
  });
  // The limit is restored before the log result is checked, so a missing message cannot leave the
  // process short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(logged);
  // These requests succeed only if the loop, after its pause, went on accepting once descriptors
  // were free again.
  for (auto& client : clients) {
    ASSERT_TRUE(client->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "GET /echo 0 upgrade=");
  }
}

// Runs a shell command and returns its standard output; if popen fails, the result is an empty
// string.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buffer;
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()))
    out += buffer.data();
  return out;
}

// A real client of each protocol, against the same port.
TEST(Listener, CurlSpeaksBothProtocolsOnThePort) {
  TestServer server;
  struct Case {
    std::string option;
    std::string status_line;
  };
  for (const auto& c :
       {Case{"--http1.1", "HTTP/1.1 200 OK"}, Case{"--http2-prior-knowledge", "HTTP/2 200"}}) {
    SCOPED_TRACE(c.option);
    const auto out = run(
        fmt::format("curl -sS -i {} http://127.0.0.1:{}/echo?curl 2>&1", c.option, server.port()));
    EXPECT_TRUE(out.starts_with(c.status_line)) << out;
    EXPECT_TRUE(out.ends_with("GET /echo?curl 0 upgrade=")) << out;
  }
  EXPECT_EQ(server.server_errors(), 0);
}

}  // namespace
}  // namespace korvane::rest
