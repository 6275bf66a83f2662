#pragma once
// The ring queue: a fixed number of entries shared by one or more writers and any number of
// readers.
//
//   auto [tx, rx] = core::ring::channel<Event>(128);
//
// Sending never waits and never fails: when the ring is full the oldest entry is dropped. The
// ring keeps its entries whether or not a reader exists; a reader made later (a copy of a reader,
// or `tx.subscribe()`) first receives what is queued. Readers share the entries: each entry is
// taken by exactly one reader, the first that asks. Once no writer is left and the ring is empty,
// every reader gets the end. Readers work with core::channel::select.

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel.hpp"

namespace core::ring {

namespace detail {

template <typename T>
struct State : core::detail::QueueCore {
  explicit State(std::size_t capacity) : slots(capacity) {}
  std::size_t next(std::size_t slot) const { return slot + 1 == slots.size() ? 0 : slot + 1; }

  std::vector<std::optional<T>> slots;  // all guarded by mutex
  std::size_t head = 0;                 // the oldest entry
  std::size_t size = 0;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  // Appends `value`, dropping the oldest entry when the ring is full. Never waits.
  void send(T value) const {
    std::optional<T> dropped;  // destroyed after the lock
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.size == s.slots.size()) {
      dropped.swap(s.slots[s.head]);
      s.head = s.next(s.head);
      --s.size;
    }
    const std::size_t tail = s.head + s.size;
    s.slots[tail < s.slots.size() ? tail : tail - s.slots.size()].emplace(std::move(value));
    ++s.size;
    s.waiters.wake_all();
  }

  // A new reader of the same ring.
  Receiver<T> subscribe() const { return Receiver<T>(state_.shared()); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  core::detail::SenderRef<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  // The oldest entry; nullopt once no writer is left and the ring is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto polled = poll();
      if (polled.item || polled.ended)
        co_return std::move(polled.item);
      co_await core::detail::wait_ready(readiness());
    }
  }

  std::optional<T> try_recv() { return std::move(poll().item); }

  // No entry will ever come.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->size == 0;
  }

 private:
  friend struct core::detail::Access;
  friend class Sender<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  static bool ready(const void* state) {
    auto& s = *static_cast<const detail::State<T>*>(state);
    return s.size != 0 || s.senders == 0;
  }
  core::detail::Readiness readiness() const {
    return {&state_->mutex, &state_->waiters, &ready, state_.get()};
  }
  core::detail::Polled<T> poll() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.size == 0)
      return {std::nullopt, s.senders == 0};
    core::detail::Polled<T> out{std::exchange(s.slots[s.head], std::nullopt)};
    s.head = s.next(s.head);
    --s.size;
    return out;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A ring of `capacity` entries (at least 1) with its first writer and reader.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace core::ring
