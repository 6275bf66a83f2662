// The two event streams. Each open stream reads through readers of its own, which share their
// queue's entries with every other reader; a frame is made only when the server asks for the
// next chunk, so a client that does not read costs nothing.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "korvane/rest/service.hpp"

namespace korvane::rest::service {

namespace {

namespace asio = boost::asio;

std::string frame(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// GET /events: each event as its stream name and its JSON form.
class EventFrames final : public base::ChunkStream {
 public:
  explicit EventFrames(core::ring::Receiver<Event> events) : events_(std::move(events)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    auto event = co_await events_.recv();
    if (!event)
      co_return std::nullopt;
    co_return frame(event->stream_name(), core::json::to_string(*event));
  }

 private:
  core::ring::Receiver<Event> events_;
};

// GET /rpc: protocol messages and events, both in their text forms; each attempt asks one of the
// two queues first, chosen at random. It goes on with the other queue when one ends.
class RpcFrames final : public base::ChunkStream {
 public:
  RpcFrames(core::ring::Receiver<RpcEvent> messages, core::ring::Receiver<Event> events)
      : messages_(std::move(messages)), events_(std::move(events)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    auto got = co_await core::channel::select(messages_, events_);
    if (const auto* message = std::get_if<1>(&got.value))
      co_return frame(message->stream_name(), fmt::format("{}", *message));
    if (const auto* event = std::get_if<2>(&got.value))
      co_return frame(event->stream_name(), fmt::format("{}", *event));
    co_return std::nullopt;
  }

 private:
  core::ring::Receiver<RpcEvent> messages_;
  core::ring::Receiver<Event> events_;
};

base::Response event_stream(std::unique_ptr<base::ChunkStream> frames) {
  return {200,
          {{"access-control-allow-origin", "*"},
           {"content-type", "text/event-stream"},
           {"connection", "Keep-Alive"},
           {"cache-control", "no-store"}},
          base::Body::stream(std::move(frames))};
}

}  // namespace

base::Response Api::get_events(core::ring::Receiver<Event> events) {
  return event_stream(std::make_unique<EventFrames>(std::move(events)));
}

base::Response Api::get_rpc(core::ring::Receiver<RpcEvent> rpc_events,
                            core::ring::Receiver<Event> events) {
  return event_stream(std::make_unique<RpcFrames>(std::move(rpc_events), std::move(events)));
}

}  // namespace korvane::rest::service
