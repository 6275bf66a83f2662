// The event streams: their headers, their frames, and how open streams share the ring queues.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace korvane::rest::service {
namespace {

using testing::Answer;
using testing::RouteHarness;
using tarvo::NodeId;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The exact header list both stream routes send. It is compared as a vector of pairs, so the order
// and the letter case of each name matter.
const Headers kStreamHeaders{{"access-control-allow-origin", "*"},
                             {"content-type", "text/event-stream"},
                             {"connection", "Keep-Alive"},
                             {"cache-control", "no-store"}};

// A NodeRemoved event for the given id. Entries differ only by that number, so each frame shows
// which entry a stream got.
Event removed(std::uint64_t id) { return Event::NodeRemoved{NodeId{id}}; }

// The expected /events frame: the event's stream name, then its JSON text, in the same
// "event:/data:" shape the server writes.
std::string json_frame(const Event& event) {
  return fmt::format("event: {}\ndata: {}\n\n", event.stream_name(), core::json::to_string(event));
}

// The expected /rpc frame: the entry formatted through fmt as text. It serves both RpcEvent and
// Event, since each has stream_name and a formatter.
template <class E>
std::string text_frame(const E& entry) {
  return fmt::format("event: {}\ndata: {}\n\n", entry.stream_name(), entry);
}

// A heartbeat from node `from` that names itself as leader, at term 3. It is the payload of the
// Received and Sent rpc events below.
tarvo::rpc::Message heartbeat(std::uint64_t from) {
  return {tarvo::Node{.id = NodeId{from}, .leader = NodeId{from}},
          tarvo::rpc::Rpc::Heartbeat{tarvo::Term{3}}};
}

// A query string and a request body change nothing. The answer is ready and carries a stream
// before any chunk is read.
TEST(EventStreams, BothRoutesAnswerAtOnceWithTheStreamHeaders) {
  RouteHarness h;
  for (const char* target : {"/events", "/rpc", "/events?x=1"}) {
    SCOPED_TRACE(target);
    const Answer got = h.call("GET", target, "ignored");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers, kStreamHeaders);
    EXPECT_TRUE(got.stream.has_value());
  }
}

// Both events are sent before the GET and are still delivered, so the new reader sees entries
// already queued. NodeStarted has JSON null, so its frame reads "data: null".
TEST(EventStreams, EventsCarryTheirJsonForm) {
  RouteHarness h;
  h.events->send(Event::NodeStarted{});
  const auto address = h.cluster.map.nodes.at(NodeId{2});
  h.events->send(Event::ZebReady{address});
  Answer got = h.call("GET", "/events");
  EXPECT_EQ(h.next_chunk(*got.stream), "event: start-node\ndata: null\n\n");
  EXPECT_EQ(h.next_chunk(*got.stream),
            fmt::format("event: {}\ndata: {}\n\n", Event(Event::ZebReady{address}).stream_name(),
                        core::json::to_string(address)));
}

// Sends 130 entries into a ring that holds 128, so ids 1 and 2 fall out. The stream starts at 3,
// goes in order to 130, then gets 131, which was sent after the stream opened.
TEST(EventStreams, QueuedEntriesComeFirstOldestFirstThenNewOnes) {
  RouteHarness h;
  for (std::uint64_t i = 1; i <= 130; ++i)  // two more than the ring holds
    h.events->send(removed(i));
  Answer got = h.call("GET", "/events");
  for (std::uint64_t i = 3; i <= 130; ++i)
    ASSERT_EQ(h.next_chunk(*got.stream), json_frame(removed(i))) << i;
  h.events->send(removed(131));
  EXPECT_EQ(h.next_chunk(*got.stream), json_frame(removed(131)));
}

// All three streams open before the sends and read the same entries, so the order of the
// next_chunk calls decides who gets each id. The /rpc stream renders its entry as text, not JSON.
TEST(EventStreams, OpenStreamsSplitTheEntries) {
  RouteHarness h;
  Answer first = h.call("GET", "/events");
  Answer second = h.call("GET", "/events");
  Answer rpc = h.call("GET", "/rpc");
  for (std::uint64_t i = 1; i <= 3; ++i)
    h.events->send(removed(i));
  // Each entry goes to whichever stream asks first, once.
  EXPECT_EQ(h.next_chunk(*second.stream), json_frame(removed(1)));
  EXPECT_EQ(h.next_chunk(*rpc.stream), text_frame(removed(2)));
  EXPECT_EQ(h.next_chunk(*first.stream), json_frame(removed(3)));
}

// Rpc events come out as rpc-received and rpc-sent with the message's text. An Event on this
// stream is text as well: NodeStarted reads "node started" here, where /events gives null.
TEST(EventStreams, RpcStreamShowsMessagesAndEventsAsText) {
  RouteHarness h;
  h.rpc_events->send(tarvo::rpc::RpcEvent::Received{heartbeat(2)});
  Answer got = h.call("GET", "/rpc");
  EXPECT_EQ(h.next_chunk(*got.stream),
            fmt::format("event: rpc-received\ndata: {}\n\n", heartbeat(2)));
  h.rpc_events->send(tarvo::rpc::RpcEvent::Sent{heartbeat(1)});
  EXPECT_EQ(h.next_chunk(*got.stream), fmt::format("event: rpc-sent\ndata: {}\n\n", heartbeat(1)));
  h.events->send(Event::NodeStarted{});
  const std::string started = *h.next_chunk(*got.stream);
  EXPECT_EQ(started, text_frame(Event(Event::NodeStarted{})));
  EXPECT_EQ(started, "event: start-node\ndata: node started\n\n");
}

// Each queue holds one entry before the read. The queue asked first is chosen at random, so both
// lists are sorted and either order passes.
TEST(EventStreams, RpcStreamTakesFromBothQueuesWhateverComesFirst) {
  RouteHarness h;
  h.rpc_events->send(tarvo::rpc::RpcEvent::Sent{heartbeat(1)});
  h.events->send(removed(4));
  Answer got = h.call("GET", "/rpc");
  std::vector<std::string> frames{*h.next_chunk(*got.stream), *h.next_chunk(*got.stream)};
  std::sort(frames.begin(), frames.end());
  std::vector<std::string> expected{text_frame(removed(4)),
                                    fmt::format("event: rpc-sent\ndata: {}\n\n", heartbeat(1))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(frames, expected);
}

// Resetting a sender closes its queue. /rpc goes on reading events after its rpc queue closes. A
// stream gives nullopt only once every queue it reads is closed and holds nothing more for it.
TEST(EventStreams, StreamsEndWithTheirQueues) {
  RouteHarness h;
  Answer events = h.call("GET", "/events");
  Answer rpc = h.call("GET", "/rpc");
  h.events->send(removed(1));
  h.events->send(removed(2));
  h.rpc_events.reset();  // the cluster task ended: /rpc goes on with events alone
  EXPECT_EQ(h.next_chunk(*rpc.stream), text_frame(removed(1)));
  h.events.reset();  // the run loop ended too
  // removed(2) is still queued after its sender was reset, so it is delivered before the end of
  // the stream.
  EXPECT_EQ(h.next_chunk(*events.stream), json_frame(removed(2)));
  EXPECT_EQ(h.next_chunk(*events.stream), std::nullopt);
  EXPECT_EQ(h.next_chunk(*rpc.stream), std::nullopt);
}

}  // namespace
}  // namespace korvane::rest::service
