/*
 * Tests the HTTP/1.1 side in two ways: directly, by comparing the bytes that write_head() and
 * body_end() produce with Beast's serializer for the same answer and by splitting request targets
 * with absolute_target(); and over the wire, with a live TestServer that RawClient drives with raw
 * bytes. The expectations read the echo route's body as the method, the target, the request body's
 * length and the Upgrade header's value. Each over-the-wire test starts its own server, so
 * counters and error counts start from zero, except where a test compares against a count it took
 * first.
 */
#include "korvane/rest/http1.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include <algorithm>
#include <optional>
#include <utility>
#include <cctype>
#include <string>
#include <thread>

#include "korvane/rest/testing/test_server.hpp"

namespace korvane::rest {
namespace {

using testing::RawClient;
using testing::TestServer;

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F. The result makes
  // header searches case-insensitive.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

// What Beast's serializer writes for the same answer, filled as the server fills a head (an
// empty body as no body at all, which is how it went out).
template <class Body>
std::string beast_bytes(const base::Response& response, std::string_view body,
                        http1::Framing framing, std::string_view date) {
  namespace http = boost::beast::http;
  http::response<Body> message;
  message.result(static_cast<http::status>(response.status));
  // Only an unframed answer is HTTP/1.0, matching Framing: chunked goes to 1.1 clients alone.
  message.version(framing.chunked ? 11u : 10u);
  // Beast gives "<unknown-status>" for a code without a phrase, so the class decides: 531 becomes
  // "Server Error" and 420 becomes "Client Error".
  const auto known = http::obsolete_reason(static_cast<http::status>(response.status));
  message.reason(known != "<unknown-status>" ? known
                 : response.status >= 500   ? "Server Error"
                                            : "Client Error");
  // A fixed date makes the two byte strings comparable.
  message.set(http::field::date, date);
  // insert() keeps each header's order and spelling, so "Content-Type" stays mixed case in both
  // outputs.
  for (const auto& header : response.headers)
    message.insert(header.name.view(), header.value.view());
  message.chunked(framing.chunked);
  // Set only when closing, so a kept connection's head keeps Beast's default.
  if (!framing.keep_alive)
    message.keep_alive(false);
  // Only string_body has a body() to fill; with empty_body Beast writes the head and, when
  // chunked, just the last chunk.
  if constexpr (std::is_same_v<Body, http::string_body>)
    message.body() = std::string(body);
  std::ostringstream out;
  out << message;
  return out.str();
}

std::string beast_bytes(const base::Response& response, std::string_view body,
                        http1::Framing framing, std::string_view date) {
  namespace http = boost::beast::http;
  // Picks the Body type at run time. The "empty body", "closing empty" and "HTTP/1.0 empty" cases
  // take the first branch.
  return body.empty() ? beast_bytes<http::empty_body>(response, body, framing, date)
                      : beast_bytes<http::string_body>(response, body, framing, date);
}

TEST(Http1, FullAnswerIsWrittenByteForByteAsBeastWouldWriteIt) {
  constexpr std::string_view kDate = "Thu, 17 Dec 2026 09:05:01 GMT";
  constexpr http1::Framing kKept{.chunked = true, .keep_alive = true, .head_only = false};
  constexpr http1::Framing kClosing{.chunked = true, .keep_alive = false, .head_only = false};
  constexpr http1::Framing kHttp10{.chunked = false, .keep_alive = false, .head_only = false};
  const std::string json = R"({"leader":1,"nodes":{}})";
  struct Case {
    std::string name;
    std::uint16_t status;
    std::vector<core::http::Header> headers;
    std::string body;
    http1::Framing framing;
  };
  // The cases cover kept, closing and HTTP/1.0 framing, a body of 70000 bytes, statuses without a
  // phrase, and mixed-case header names.
  const Case cases[] = {
      {"json", 200, {{"content-type", "application/json"}, {"access-control-allow-origin", "*"}},
       json, kKept},
      {"large body", 200, {{"content-type", "text/plain"}}, std::string(70000, 'x'), kKept},
      {"empty body", 404, {}, "", kKept},
      {"closing", 200, {{"Content-Type", "text/plain"}}, "bye", kClosing},
      {"closing empty", 417, {}, "", kClosing},
      {"status without a phrase", 531, {{"content-type", "text/plain"}}, "stopped", kKept},
      {"unknown 4xx", 420, {{"x-custom", std::string("v")}}, "{", kKept},
      {"HTTP/1.0", 200, {{"content-type", "application/json"}}, json, kHttp10},
      {"HTTP/1.0 empty", 404, {}, "", kHttp10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Response response{c.status, c.headers, base::Body::full()};
    // No case sets connection, transfer-encoding or content-length, so each case must qualify for
    // the plain path.
    ASSERT_TRUE(http1::has_plain_head(response));
    // Starting from leftover text means the equality check also proves that write_head() replaces
    // `out` rather than appending to it.
    std::string written = "left over from the previous answer";
    http1::write_head(written, response, c.body.size(), c.framing, kDate);
    written += c.body;
    written += http1::body_end(c.body.size(), c.framing);
    EXPECT_EQ(written, beast_bytes(response, c.body, c.framing, kDate));
  }
  // Headers that the framing rewrites leave the answer to Beast.
  for (std::string_view name : {"connection", "Transfer-Encoding", "content-LENGTH"}) {
    // The names come in three spellings, so has_plain_head() must match them regardless of case.
    EXPECT_FALSE(http1::has_plain_head(
        base::Response{200, {{std::string(name), std::string("x")}}, base::Body::full()}))
        << name;
  }
}

TEST(Http1, EveryAnswerIsChunkedWithoutContentLength) {
  TestServer server;
  struct Case {
    std::string path;
    std::string status_line;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"/empty", "HTTP/1.1 404 Not Found\r\n", {}},
      {"/echo?x=1", "HTTP/1.1 200 OK\r\n", {"GET /echo?x=1 0 upgrade="}},
      {"/finite", "HTTP/1.1 200 OK\r\n", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get(c.path)));
    auto response = client.response();
    ASSERT_TRUE(response);
    const auto head = lower(response->head);
    EXPECT_TRUE(response->head.starts_with(c.status_line)) << response->head;
    // The leading CRLF anchors the match to a whole header line, not to text inside another
    // header's value.
    EXPECT_NE(head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ndate: "), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_EQ(response->chunks, c.chunks);
  }
  // The 404 carries nothing but what the protocol adds.
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/empty")));
  auto response = client.response();
  ASSERT_TRUE(response);
  // Counting line ends bounds the head to the status line and the protocol's own headers; any
  // header the route added would raise the count.
  EXPECT_EQ(std::ranges::count(response->head, '\n'), 3) << response->head;
}

TEST(Http1, PersistentConnectionServesPipelinedRequestsInOrder) {
  TestServer server;
  RawClient client(server.port());
  // All three requests go in one write, so the server must find each later request in bytes it has
  // already read.
  ASSERT_TRUE(client.send(get("/echo?1") + get("/empty") + get("/echo?2")));
  for (const std::string expected : {"GET /echo?1 0 upgrade=", "", "GET /echo?2 0 upgrade="}) {
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), expected);
  }
  // Connection: close must be echoed in the answer's head, after which the server closes with
  // nothing more to send.
  ASSERT_TRUE(client.send(get("/echo?3", "Connection: close\r\n")));
  auto last = client.response();
  ASSERT_TRUE(last);
  EXPECT_NE(lower(last->head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(client.read_to_close());
  EXPECT_EQ(client.bytes, "");
  // A close that the client asked for is not counted as a server error.
  EXPECT_EQ(server.server_errors(), 0);
}

TEST(Http1, UpgradeToHttp2IsNotHonoured) {
  TestServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/echo",
                              "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                              "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->head.starts_with("HTTP/1.1 200 OK\r\n")) << response->head;
  // The handler still sees Upgrade: h2c, yet the answer is a plain 200 rather than a protocol
  // switch.
  EXPECT_EQ(response->body(), "GET /echo 0 upgrade=h2c");
  // Still HTTP/1.1 afterwards.
  ASSERT_TRUE(client.send(get("/empty")));
  auto next = client.response();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->head.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(Http1, RequestBodyIsReadWholeAlsoAfterExpectContinue) {
  TestServer server;
  RawClient client(server.port());
  const std::string body(1000, 'b');
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  // Like a client that obeys Expect, this one sends no body until the interim 100 Continue
  // arrives.
  ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  // Cleared so that response() parses the final answer, not the interim one.
  client.bytes.clear();
  ASSERT_TRUE(client.send(body.substr(0, 400)));
  // The pause splits the body across two reads: 400 bytes, then 600, for 1000 in all.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client.send(body.substr(400)));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "POST /echo 1000 upgrade=");
}

TEST(Http1, RequestBodyIsReadWholeWhateverPiecesItArrivesIn) {
  TestServer server;
  struct Case {
    std::string framing;
    std::string body;
    std::string answer;
  };
  // The third case is a chunked body of zero bytes whose last chunk is followed by a trailer line,
  // which must be consumed as well.
  const Case cases[] = {
      {"Content-Length: 3", "abc", "POST /echo 3 upgrade="},
      {"Transfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n", "POST /echo 3 upgrade="},
      // The last chunk is the only one, and a trailer follows it.
      {"Transfer-Encoding: chunked", "0\r\nX-Sum: 0\r\n\r\n", "POST /echo 0 upgrade="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing + " " + c.body);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n\r\n"));
    // A byte at a time, so that the server reads the body in as many pieces as it can.
    for (const char byte : c.body) {
      ASSERT_TRUE(client.send(std::string(1, byte)));
      // The delay gives the server time to read each byte on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), c.answer);
  }
}

TEST(Http1, StreamedBodyArrivesChunkByChunkAndGoesWithTheClient) {
  TestServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/stream")));
  // The body never ends, so both chunks can only have come one by one.
  ASSERT_TRUE(client.read_until("3\r\none\r\n3\r\ntwo\r\n"));
  // client.bytes is not lowered, so this match depends on the exact spelling.
  EXPECT_NE(client.bytes.find("connection: Keep-Alive"), std::string::npos);
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send(get("/hold")));
  // Waiting until the /hold handler is running makes the later close hit a handler mid-answer, not
  // one that has yet to start.
  ASSERT_TRUE(testing::eventually([&] { return server.counters().holding == 1; }));
  EXPECT_EQ(server.counters().streams_dropped, 0);

  client.close();
  waiting.close();
  // Closing both clients must cut the endless stream and release the held handler; only the server
  // noticing the closed connections can raise these counters.
  EXPECT_TRUE(testing::eventually([&] { return server.counters().streams_dropped == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return server.counters().released == 1; }));
  EXPECT_EQ(server.server_errors(), 0);
}

TEST(Http1, HeadAnswerHasNoBodySoTheNextAnswerStaysInStep) {
  TestServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n" + get("/empty")));
  // Only the HEAD answer's head is read. Erasing it leaves the buffer at the next answer, and any
  // body bytes after the head would keep the 404 status line from being found.
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  ASSERT_TRUE(client.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  client.bytes.erase(0, client.bytes.find("\r\n\r\n") + 4);
  auto next = client.response();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->head.starts_with("HTTP/1.1 404 Not Found\r\n")) << next->head;
}

TEST(Http1, Http10ClientGetsTheBodyUnframedAndTheConnectionCloses) {
  TestServer server;
  RawClient client(server.port());
  // An HTTP/1.0 request with no Host header.
  ASSERT_TRUE(client.send("GET /finite HTTP/1.0\r\n\r\n"));
  // Only the close marks the end of an unframed body, so the test reads until it.
  EXPECT_TRUE(client.read_to_close());
  const auto head_end = client.bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const auto head = lower(client.bytes.substr(0, head_end));
  EXPECT_TRUE(head.starts_with("http/1.0 200 ok\r\n")) << head;
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);
  // The /finite chunks "a", "b" and "c" arrive joined, with no size lines.
  EXPECT_EQ(client.bytes.substr(head_end + 4), "abc");
}

TEST(Http1, TargetInAbsoluteFormIsRoutedOnItsPath) {
  struct Case {
    std::string_view target;
    std::optional<std::pair<std::string_view, std::string_view>> parts;  // authority, origin
  };
  const Case cases[] = {
      {"http://10.0.0.5:3000/map", {{"10.0.0.5:3000", "/map"}}},
      {"HTTP://Node-1/map?x=1&y", {{"Node-1", "/map?x=1&y"}}},
      {"https://[fd00::5]:3000/node/3", {{"[fd00::5]:3000", "/node/3"}}},
      {"http://h:3000", {{"h:3000", "/"}}},
      {"http://h:3000?node=2", {{"h:3000", "/?node=2"}}},
      {"http://h//map", {{"h", "//map"}}},
      {"http://", {{"", "/"}}},
      {"/map", std::nullopt},
      {"/http://h/map", std::nullopt},
      {"*", std::nullopt},
      {"h:3000", std::nullopt},
      {"1http://h/map", std::nullopt},
      {"ht tp://h/map", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parts = http1::absolute_target(c.target);
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (parts) {
      EXPECT_EQ(parts->authority, c.parts->first);
      EXPECT_EQ(parts->origin, c.parts->second);
    }
  }
  // Over the wire: the handler sees the origin form and the target's host.
  TestServer server;
  RawClient client(server.port());
  // The Host header names another host, yet routing uses the target's path and query.
  ASSERT_TRUE(client.send("GET http://10.0.0.5:3000/echo?x=1 HTTP/1.1\r\nHost: elsewhere\r\n\r\n"));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "GET /echo?x=1 0 upgrade=");
}

TEST(Http1, BodyOfARequestThatTakesNoneIsReadAndDropped) {
  Limits limits;
  // Only POST keeps its body; a body sent with any other method is still read, then discarded, and
  // the echo reports 0.
  limits.keeps_body = [](std::string_view method, std::string_view) { return method == "POST"; };
  TestServer server(limits);
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // the echo's line, or the start of the status line
  };
  const std::string mib(1024 * 1024, 'b');
  const Case cases[] = {
      {"kept", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345",
       "POST /echo 5 upgrade="},
      {"dropped", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345",
       "PUT /echo 0 upgrade="},
      {"dropped, absolute form",
       "PUT http://h/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345",
       "PUT /echo 0 upgrade="},
      {"dropped, chunked, the limit exactly",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
           "\r\n0\r\n\r\n",
       "PUT /echo 0 upgrade="},
      {"dropped but over the limit",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + mib + "b",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // The result goes unchecked because a 413 may close the connection before everything is sent.
    client.send(c.bytes);
    if (c.answer.starts_with("HTTP/")) {
      EXPECT_TRUE(client.read_until("\r\n\r\n"));
      EXPECT_TRUE(client.bytes.starts_with(c.answer)) << client.bytes.substr(0, 200);
      continue;
    }
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), c.answer);
    // The connection goes on with the next request.
    ASSERT_TRUE(client.send(get("/echo")));
    auto next = client.response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "GET /echo 0 upgrade=");
  }
}

TEST(Http1, BadRequestsGetTheProtocolsErrorAndOthersGoOn) {
  TestServer server;
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  // The first case gives its length, 16, explicitly because the bytes contain a NUL, which would
  // otherwise end the literal early. The others are: a head of 17 KiB (431), a Content-Length of
  // 2000000 (413), and a chunked body that passes 0x100000 bytes by 16 (413).
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 16), "HTTP/1.1 400 "},
      {"preface differing late", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "HTTP/1.1 400 "},
      {"head over 16 KiB", get("/echo", "X-Big: " + std::string(17 * 1024, 'h') + "\r\n"),
       "HTTP/1.1 431 "},
      {"body over 1 MiB",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(2000000, 'b'),
       "HTTP/1.1 413 "},
      {"chunked body over 1 MiB",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, 'b') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int errors_before = server.server_errors();
    RawClient client(server.port());
    client.send(c.bytes);  // the server may close before it has read everything
    EXPECT_TRUE(client.read_until("\r\n\r\n"));
    EXPECT_TRUE(client.bytes.starts_with(c.status_line)) << client.bytes.substr(0, 200);
    EXPECT_TRUE(client.read_to_close());
    // Each rejected request must add exactly one server error.
    EXPECT_TRUE(testing::eventually([&] { return server.server_errors() == errors_before + 1; }));
  }
  // A client that leaves halfway through a head, and a failing handler, close only their own
  // connection.
  {
    RawClient client(server.port());
    // The client leaves its scope, and so its connection, in the middle of a head.
    client.send("GET /echo HTTP/1.1\r\nHo");
  }
  {
    RawClient client(server.port());
    client.send(get("/throw"));
    EXPECT_TRUE(client.read_to_close());
    // A throwing handler gets no answer at all; its connection simply closes.
    EXPECT_EQ(client.bytes, "");
    EXPECT_TRUE(testing::eventually([&] {
      return server.log().messages("korvane::rest").back() == "server error: handler failed";
    }));
  }
  RawClient client(server.port());
  // A fresh connection is still served after all the failures above.
  ASSERT_TRUE(client.send(get("/echo")));
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "GET /echo 0 upgrade=");
}

TEST(Http1, SilentClientsAreClosedButStreamsAreNotCut) {
  Limits limits;
  // The request must be read within 200 ms; a connection with nothing in progress closes after 300
  // ms.
  limits.request_read = std::chrono::milliseconds(200);
  limits.idle = std::chrono::milliseconds(300);
  TestServer server(limits);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each case silences the client at a different point: before any byte, in the middle of a head,
  // and after a full answer. The server must close in every case.
  for (const auto& c : {Case{"nothing sent", ""}, Case{"half a head", "GET /echo HTTP/1.1\r\n"},
                        Case{"idle after an answer", get("/empty")}}) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.bytes);
    EXPECT_TRUE(client.read_to_close());
  }
  RawClient streaming(server.port());
  ASSERT_TRUE(streaming.send(get("/stream")));
  ASSERT_TRUE(streaming.read_until("3\r\ntwo\r\n"));
  // 700 ms is longer than both limits combined, yet the stream must not be dropped, so neither
  // limit applies while an answer is still being sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server.counters().streams_dropped, 0);
}

}  // namespace
}  // namespace korvane::rest
