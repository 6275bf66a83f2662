/*
 * Drives the HTTP/2 server end to end over real sockets. Each test starts a TestServer, sends
 * requests through an H2Client or as raw bytes, and pumps the client until a condition on the
 * replies holds. It then checks statuses, bodies, reset codes, server counters and the log. The
 * echo route's body reports the method, the target and the body length the handler received, which
 * shows what got through. Several checks wait with eventually() because server tasks end
 * asynchronously after a client acts.
 */
#include "korvane/rest/http2.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvane/rest/testing/h2_client.hpp"
#include "korvane/rest/testing/test_server.hpp"

namespace korvane::rest {
namespace {

using testing::H2Client;
using testing::RawClient;
using testing::TestServer;

// The fixed connection preface that opens every prior-knowledge HTTP/2 connection; raw tests have
// to send it by hand.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(Http2, PriorKnowledgeAndHttp1ShareThePort) {
  TestServer server;
  H2Client h2(server.port());
  // Both requests go out before any pumping, so they are open on one connection side by side.
  const auto echo = h2.request("POST", "/echo?q", "12345");
  const auto empty = h2.request("GET", "/empty");
  ASSERT_TRUE(h2.pump_until([&] { return h2.reply(echo).closed && h2.reply(empty).closed; }));
  EXPECT_EQ(h2.reply(echo).status, 200);
  // The 5 is the length of "12345", so the whole body reached the handler.
  EXPECT_EQ(h2.reply(echo).body(), "POST /echo?q 5 upgrade=");
  EXPECT_EQ(h2.reply(echo).header("content-type"), "text/plain");
  EXPECT_FALSE(h2.reply(echo).header("date").empty());
  EXPECT_EQ(h2.reply(empty).status, 404);
  EXPECT_EQ(h2.reply(empty).headers.size(), 1u);  // the date alone
  EXPECT_TRUE(h2.reply(empty).data.empty());

  // A plain HTTP/1.1 connection on the same port must be recognised by its first bytes and
  // answered as HTTP/1.1.
  RawClient http1(server.port());
  ASSERT_TRUE(http1.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = http1.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "GET /echo 0 upgrade=");
  EXPECT_EQ(server.server_errors(), 0);
}

TEST(Http2, BodyOfARequestThatTakesNoneIsDroppedWithinTheLimit) {
  Limits limits;
  // Only POST keeps its body, so a PUT body is read and discarded but still counts against
  // body_bytes.
  limits.keeps_body = [](std::string_view method, std::string_view) { return method == "POST"; };
  TestServer server(limits);
  H2Client h2(server.port());
  const auto kept = h2.request("POST", "/echo", "12345");
  // Exactly 1 MiB equals the default body_bytes, so this body is accepted and dropped, and the
  // echo reports 0 bytes; one byte more goes over the bound.
  const auto dropped = h2.request("PUT", "/echo", std::string(1024 * 1024, 'b'));
  const auto over = h2.request("PUT", "/echo", std::string(1024 * 1024 + 1, 'b'));
  ASSERT_TRUE(h2.pump_until([&] {
    return h2.reply(kept).closed && h2.reply(dropped).closed && h2.reply(over).closed;
  }));
  EXPECT_EQ(h2.reply(kept).body(), "POST /echo 5 upgrade=");
  EXPECT_EQ(h2.reply(dropped).body(), "PUT /echo 0 upgrade=");
  EXPECT_EQ(h2.reply(over).status, 0);  // reset, never answered
}

TEST(Http2, BodyLargerThanTheWindowsFollowsFlowControl) {
  TestServer server;
  H2Client h2(server.port());
  // The client's own stream window is 64 KiB: the server has to wait for its updates.
  const auto big = h2.request("GET", "/big");
  ASSERT_TRUE(h2.pump_until_closed(big));
  // Error code 0 means the stream ended normally, not by reset, even though the server had to
  // stall on the client's window.
  EXPECT_EQ(h2.reply(big).error_code, 0u);
  const auto body = h2.reply(big).body();
  EXPECT_EQ(body.size(), testing::kBigSize);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

TEST(Http2, StreamedBodyArrivesFrameByFrameBesideOtherStreamsAndGoesWithTheClient) {
  enum class Leave { ResetStream, Disconnect };
  // Runs the same scenario twice, ending the open event stream either with RST_STREAM or by
  // dropping the whole connection.
  for (const auto leave : {Leave::ResetStream, Leave::Disconnect}) {
    SCOPED_TRACE(leave == Leave::ResetStream ? "reset" : "disconnect");
    TestServer server;
    H2Client h2(server.port());
    const auto stream = h2.request("GET", "/stream");
    // Waits for the first two events only; the stream stays open afterwards.
    ASSERT_TRUE(h2.pump_until([&] { return h2.reply(stream).data.size() == 2; }));
    EXPECT_EQ(h2.reply(stream).data, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(h2.reply(stream).closed);
    EXPECT_EQ(h2.reply(stream).header("content-type"), "text/event-stream");
    EXPECT_EQ(h2.reply(stream).header("connection"), "");  // not allowed in HTTP/2
    // Other streams are served while it stays open.
    const auto finite = h2.request("GET", "/finite");
    ASSERT_TRUE(h2.pump_until_closed(finite));
    EXPECT_EQ(h2.reply(finite).data, (std::vector<std::string>{"a", "b", "c"}));
    const auto waiting = h2.request("GET", "/hold");
    // Waits until the server reports the /hold request as holding, so the reset below finds it
    // inside its handler.
    ASSERT_TRUE(h2.pump_until([&] { return server.counters().holding == 1; }));
    EXPECT_EQ(server.counters().streams_dropped, 0);

    if (leave == Leave::ResetStream) {
      h2.reset(stream);
      h2.reset(waiting);
      ASSERT_TRUE(
          h2.pump_until([&] { return h2.reply(stream).closed && h2.reply(waiting).closed; }));
      EXPECT_TRUE(testing::eventually([&] { return server.counters().streams_dropped == 1; }));
      EXPECT_TRUE(testing::eventually([&] { return server.counters().released == 1; }));
      // A fresh request after the two resets shows that the connection itself survived them.
      const auto after = h2.request("GET", "/echo");
      ASSERT_TRUE(h2.pump_until_closed(after));
      EXPECT_EQ(h2.reply(after).status, 200);
    } else {
      h2.disconnect();
      EXPECT_TRUE(testing::eventually([&] { return server.counters().streams_dropped == 1; }));
      EXPECT_TRUE(testing::eventually([&] { return server.counters().released == 1; }));
    }
    EXPECT_EQ(server.server_errors(), 0);
  }
}

TEST(Http2, StreamedBodyIsPulledOnlyAsTheClientTakesIt) {
  TestServer server;
  H2Client h2(server.port());
  const auto flood = h2.request("GET", "/flood");
  // 64 KiB is the client's stream window, so this is all that can arrive before the client sends
  // window updates.
  ASSERT_TRUE(h2.pump_until([&] { return h2.reply(flood).body().size() >= 64 * 1024; }));
  // The client reads no more: its 64 KiB window stays shut, and the body waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The first snapshot is taken after the window has been shut for 200 ms. The second, 100 ms
  // later, must match it, so no chunk is pulled while no frames can go out.
  const int pulled = server.counters().chunks_pulled;
  EXPECT_LE(pulled, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.counters().chunks_pulled, pulled);
  // Reading on lets it go on.
  ASSERT_TRUE(h2.pump_until([&] { return h2.reply(flood).body().size() >= 1024 * 1024; }));
  EXPECT_GE(server.counters().chunks_pulled, 64);
}

TEST(Http2, StreamsBeyondTheLimitOf200AreRefused) {
  TestServer server;
  server.counters().hold_target = 1000;  // held until released below
  H2Client h2(server.port());
  std::vector<std::int32_t> streams;
  // 250 requests against the 200 concurrent streams the server allows: 200 enter the handler and
  // hold, and the other 50 must be refused with REFUSED_STREAM.
  for (int i = 0; i < 250; ++i)
    streams.push_back(h2.request("GET", "/hold"));
  const auto refused = [&] {
    return std::ranges::count_if(streams, [&](auto id) {
      return h2.reply(id).closed && h2.reply(id).error_code == NGHTTP2_REFUSED_STREAM;
    });
  };
  ASSERT_TRUE(h2.pump_until([&] { return refused() == 50 && server.counters().holding == 200; }));

  // Zero lets the held handlers finish, so the 200 accepted streams answer "held" while the
  // refused count stays at 50.
  server.counters().hold_target = 0;
  ASSERT_TRUE(h2.pump_until(
      [&] { return std::ranges::all_of(streams, [&](auto id) { return h2.reply(id).closed; }); }));
  int served = 0;
  for (const auto id : streams)
    served += h2.reply(id).status == 200 && h2.reply(id).body() == "held";
  EXPECT_EQ(served, 200);
  EXPECT_EQ(refused(), 50);
}

TEST(Http2, OversizedOrFailedRequestsAreResetAndTheConnectionGoesOn) {
  TestServer server;
  H2Client h2(server.port());
  // One 17 KiB header value alone already exceeds the 16 KiB header list limit.
  const auto big_head = h2.request("GET", "/echo", "", {{"x-big", std::string(17 * 1024, 'h')}});
  const auto big_body = h2.request("POST", "/echo", std::string(1024 * 1024 + 1, 'b'));
  const auto failing = h2.request("GET", "/throw");
  // A body of exactly body_bytes fits; only the extra byte in big_body triggers its reset.
  const auto fitting = h2.request("POST", "/echo", std::string(1024 * 1024, 'b'));
  ASSERT_TRUE(h2.pump_until([&] {
    return h2.reply(big_head).closed && h2.reply(big_body).closed && h2.reply(failing).closed &&
           h2.reply(fitting).closed;
  }));
  for (const auto id : {big_head, big_body, failing}) {
    EXPECT_EQ(h2.reply(id).status, 0);
    EXPECT_NE(h2.reply(id).error_code, 0u);
  }
  EXPECT_EQ(h2.reply(fitting).body(), "POST /echo 1048576 upgrade=");
  // The two are fitting and failing. The throwing handler is reached, its stream is reset, and its
  // failure is the last log message.
  EXPECT_EQ(server.counters().handled, 2);  // the oversized ones never reach the handler
  EXPECT_EQ(server.log().messages("korvane::rest").back(), "server error: handler failed");
}

TEST(Http2, ProtocolErrorEndsOnlyItsConnection) {
  TestServer server;
  RawClient raw(server.port());
  // The preface, then an empty DATA frame on stream 0 where SETTINGS must come.
  ASSERT_TRUE(raw.send(std::string(kPreface) + std::string(9, '\0')));
  EXPECT_TRUE(raw.read_to_close());
  // The broken connection counts as exactly one server error; the next client on the port must
  // still be served.
  EXPECT_TRUE(testing::eventually([&] { return server.server_errors() == 1; }));

  H2Client h2(server.port());
  const auto echo = h2.request("GET", "/echo");
  ASSERT_TRUE(h2.pump_until_closed(echo));
  EXPECT_EQ(h2.reply(echo).status, 200);
}

TEST(Http2, SlowRequestsAndIdleConnectionsAreCutButAnsweringStreamsAreNot) {
  Limits limits;
  // Both bounds are far below the 700 ms sleep further down.
  limits.request_read = std::chrono::milliseconds(200);
  limits.idle = std::chrono::milliseconds(300);
  TestServer server(limits);
  H2Client slow(server.port());
  // The upload's body is never finished, so after request_read the server resets the stream with
  // CANCEL and the handler never runs.
  const auto upload = slow.open_upload("/echo");
  ASSERT_TRUE(slow.pump_until_closed(upload));
  EXPECT_EQ(slow.reply(upload).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(server.counters().handled, 0);

  H2Client idle(server.port());
  const auto echo = idle.request("GET", "/echo");
  ASSERT_TRUE(idle.pump_until_closed(echo));
  // Once its only stream has closed the connection has none open, so after the idle bound the
  // server sends GOAWAY and closes it.
  EXPECT_TRUE(idle.pump_until([&] { return idle.connection_ended(); }));
  EXPECT_TRUE(idle.goaway());

  H2Client streaming(server.port());
  const auto stream = streaming.request("GET", "/stream");
  ASSERT_TRUE(streaming.pump_until([&] { return streaming.reply(stream).data.size() == 2; }));
  // The 700 ms sleep outlasts both bounds, yet the open event stream keeps the connection alive
  // and a later request is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto later = streaming.request("GET", "/echo");
  ASSERT_TRUE(streaming.pump_until_closed(later));
  EXPECT_FALSE(streaming.reply(stream).closed);
  EXPECT_EQ(server.counters().streams_dropped, 0);
}

}  // namespace
}  // namespace korvane::rest
