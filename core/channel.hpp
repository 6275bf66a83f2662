#pragma once
// Queues between tasks, usable across threads and executors:
//
//   auto [tx, rx] = core::channel::unbounded<Command>();  // many senders, one receiver
//   auto [reply, answer] = core::channel::oneshot<Map>(); // one value, or word that none comes
//   auto [set, view] = core::channel::watch<bool>(false); // latest value, many viewers
//   auto got = co_await core::channel::select(rx_a, rx_b);
//
// Sending never waits and is safe from any thread. A receiver that waits is resumed later on the
// executor of the coroutine that waits, never inside the sender's call. A receiving end is used
// by one coroutine at a time. A wait honours Asio's per-operation cancellation as Asio's own
// operations do: it ends with Asio's system_error and takes nothing, so `recv() || timer` works.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace core::detail {

// The coroutines waiting for a change of one queue. Guarded by that queue's mutex.
class WaitList {
 public:
  struct Link;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Call with the queue's mutex held, after the change. Each waiter is resumed later on its own
  // executor and checks again; the list is left empty.
  void wake_all() {
    if (head_ != nullptr)
      wake_all_waiting();
  }

 private:
  friend class Armed;
  void wake_all_waiting();
  Link* head_ = nullptr;
};

// How a waiting receive asks its queue whether it can go on: `ready(receiver)` is called with
// `*mutex` held and is true when an item is there or none will ever come.
struct Readiness {
  std::mutex* mutex;
  WaitList* waiters;
  bool (*ready)(const void* receiver);
  const void* receiver;
};

// Returns once `source` (or either source) is ready; it may also return when a source changed
// and became unready again, so callers check again.
boost::asio::awaitable<void> wait_ready(Readiness source);
boost::asio::awaitable<void> wait_ready(Readiness first, Readiness second);

// What one look at a receiver found: an item taken, or none and whether none will ever come.
template <typename T>
struct Polled {
  std::optional<T> item;
  bool ended = false;
};

// The receivers' side of select; they befriend it to keep poll() and readiness() private.
struct Access {
  template <typename R>
  static auto poll(R& receiver) -> decltype(receiver.poll()) {
    return receiver.poll();
  }
  template <typename R>
  static Readiness readiness(const R& receiver) {
    return receiver.readiness();
  }
};

// The common half of every multi-producer queue: its lock, its waiters and its senders.
struct QueueCore {
  QueueCore() = default;
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  void add_sender();
  // The last sender's going wakes the waiters: the queue ends once it is empty.
  void drop_sender();

  mutable std::mutex mutex;
  WaitList waiters;
  std::size_t senders = 1;  // guarded by mutex
};

// A shared reference to a queue that counts as one of its senders while it lives: a copy is one
// sender more, and the last one's going ends the queue.
template <typename State>
class SenderRef {
 public:
  explicit SenderRef(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderRef(const SenderRef& other) : state_(other.state_) { state_->add_sender(); }
  SenderRef(SenderRef&&) noexcept = default;
  SenderRef& operator=(SenderRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderRef() {
    if (state_)
      state_->drop_sender();
  }

  State* operator->() const { return state_.get(); }
  State& operator*() const { return *state_; }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A fair coin, one per thread.
bool coin();

}  // namespace core::detail

namespace core::channel {

// ---------------------------------------------------------------------------------------------
// Unbounded multi-producer queue. Ends, once its buffered items are taken, when every sender is
// gone; later sends fail once the receiver is gone (its buffered items are dropped with it).

namespace detail {

template <typename T>
struct UnboundedState : core::detail::QueueCore {
  std::deque<T> items;   // guarded by mutex
  bool receiver = true;  // guarded by mutex
};

}  // namespace detail

template <typename T>
class UnboundedReceiver;

template <typename T>
class UnboundedSender {
 public:
  // Appends `value`; false (and `value` dropped) when the receiver is gone. Never waits.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver)
      return false;
    state_->items.push_back(std::move(value));
    state_->waiters.wake_all();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state)
      : state_(std::move(state)) {}

  core::detail::SenderRef<detail::UnboundedState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next item in sending order; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto polled = poll();
      if (polled.item || polled.ended)
        co_return std::move(polled.item);
      co_await core::detail::wait_ready(readiness());
    }
  }

  std::optional<T> try_recv() { return std::move(poll().item); }

  // No item will ever come.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

 private:
  friend struct core::detail::Access;
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state)
      : state_(std::move(state)) {}

  static bool ready(const void* state) {
    auto& s = *static_cast<const detail::UnboundedState<T>*>(state);
    return !s.items.empty() || s.senders == 0;
  }
  core::detail::Readiness readiness() const {
    return {&state_->mutex, &state_->waiters, &ready, state_.get()};
  }
  core::detail::Polled<T> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty())
      return {std::nullopt, state_->senders == 0};
    core::detail::Polled<T> out{std::move(state_->items.front())};
    state_->items.pop_front();
    return out;
  }
  void close() {
    if (!state_)
      return;
    std::deque<T> dropped;  // destroyed after the lock: items may own other queues' ends
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    dropped.swap(state_->items);
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot reply: at most one value; the receiver learns when the sender went without sending.

class Dropped final : public core::Error {
 public:
  std::string text() const override { return "channel closed"; }
  std::string description() const override { return "Dropped"; }
  std::string debug() const override { return "Dropped"; }
};

namespace detail {

template <typename T>
struct OneshotState {
  mutable std::mutex mutex;
  core::detail::WaitList waiters;
  std::optional<T> value;  // all guarded by mutex
  bool sender = true;
  bool receiver = true;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Hands `value` over and uses the sender up; false when the receiver is gone. Never waits.
  bool send(T value) { return finish(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_)
      return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender = false;
    const bool delivered = value && state->receiver;
    if (delivered)
      state->value = std::move(value);
    state->waiters.wake_all();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_)
      return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    dropped.swap(state_->value);
  }

  // The value, or Dropped when the sender went without sending (or the value was taken).
  boost::asio::awaitable<std::expected<T, Dropped>> recv() {
    for (;;) {
      auto polled = poll();
      if (polled.item)
        co_return std::move(*polled.item);
      if (polled.ended)
        co_return std::unexpected(Dropped{});
      co_await core::detail::wait_ready(readiness());
    }
  }

  std::optional<T> try_recv() { return std::move(poll().item); }

  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender && !state_->value;
  }

 private:
  friend struct core::detail::Access;
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  static bool ready(const void* state) {
    return !static_cast<const detail::OneshotState<T>*>(state)->sender;
  }
  core::detail::Readiness readiness() const {
    return {&state_->mutex, &state_->waiters, &ready, state_.get()};
  }
  core::detail::Polled<T> poll() {
    std::lock_guard lock(state_->mutex);
    core::detail::Polled<T> out{std::exchange(state_->value, std::nullopt)};
    out.ended = !out.item && !state_->sender;
    return out;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-value watch: the sender replaces the value; each receiver tells whether a value newer than
// the last it saw is there. A receiver starts having seen the value current when it was made.

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  core::detail::WaitList waiters;
  T value;  // all guarded by mutex
  std::uint64_t version = 0;
  bool sender = true;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->sender = false;
    state_->waiters.wake_all();
  }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);  // the old value goes after the lock
    ++state_->version;
    state_->waiters.wake_all();
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  // A copy of the current value; does not count as seeing it.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits for a value newer than the last this receiver saw and marks it seen: true. False once
  // the sender is gone and the last value has been seen.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender)
          co_return false;
      }
      co_await core::detail::wait_ready(readiness());
    }
  }

  // The value when it is newer than the last seen (and marks it seen).
  std::optional<T> try_recv() { return std::move(poll().item); }

  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender && state_->version == seen_;
  }

 private:
  friend struct core::detail::Access;
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  static bool ready(const void* receiver) {
    auto& self = *static_cast<const WatchReceiver*>(receiver);
    return self.state_->version != self.seen_ || !self.state_->sender;
  }
  core::detail::Readiness readiness() const {
    return {&state_->mutex, &state_->waiters, &ready, this};
  }
  core::detail::Polled<T> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_)
      return {std::nullopt, !state_->sender};
    seen_ = state_->version;
    return {state_->value};
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// ---------------------------------------------------------------------------------------------
// Waiting on two receivers (of any kinds above, or ring receivers).

template <typename R>
concept Selectable = requires(R& receiver) {
  { core::detail::Access::poll(receiver).item.has_value() } -> std::same_as<bool>;
  { core::detail::Access::readiness(receiver) } -> std::same_as<core::detail::Readiness>;
  { receiver.ended() } -> std::same_as<bool>;
};

template <Selectable R>
using SelectItem =
    typename decltype(core::detail::Access::poll(std::declval<R&>()).item)::value_type;

// A source of select whose end is an item of its own, nullopt, taken once. select passes over a
// source that has ended and waits for the other one alone; a caller whose loop must end with
// the source, however silent the other one stays, selects over this instead.
template <Selectable R>
class EndAsItem {
 public:
  explicit EndAsItem(R& receiver) : receiver_(receiver) {}

  // Whether the end has been taken.
  bool ended() const { return end_taken_; }

 private:
  friend struct core::detail::Access;

  core::detail::Polled<std::optional<SelectItem<R>>> poll() {
    core::detail::Polled<std::optional<SelectItem<R>>> out;
    if (end_taken_) {
      out.ended = true;
      return out;
    }
    auto polled = core::detail::Access::poll(receiver_);
    if (polled.item) {
      out.item.emplace(std::move(*polled.item));
    } else if (polled.ended) {
      end_taken_ = true;
      out.item.emplace(std::nullopt);
    }
    return out;
  }
  core::detail::Readiness readiness() const { return core::detail::Access::readiness(receiver_); }

  R& receiver_;
  bool end_taken_ = false;
};

template <typename A, typename B>
struct Selected {
  // Index 1: an item of the first source, 2: of the second, 0: both sources have ended.
  std::variant<std::monostate, A, B> value;
  // Whether each source has ended (no item will ever come from it), as this call saw it.
  bool first_ended = false;
  bool second_ended = false;

  bool both_ended() const { return value.index() == 0; }
};

namespace detail {

// Takes the item of `receiver` into alternative I of `out`; otherwise notes whether it ended.
template <std::size_t I, typename R, typename Result>
bool take(R& receiver, Result& out, bool& ended) {
  auto polled = core::detail::Access::poll(receiver);
  if (!polled.item) {
    ended = polled.ended;
    return false;
  }
  out.value.template emplace<I>(std::move(*polled.item));
  return true;
}

}  // namespace detail

// The next item of either receiver. Each call, and each new look after a wait, first asks a
// source chosen at random with equal chance, then the other; an item is taken only from the
// source whose item is returned. A source that has ended is passed over; when both have ended
// the result says so.
template <Selectable A, Selectable B>
boost::asio::awaitable<Selected<SelectItem<A>, SelectItem<B>>> select(A& first, B& second) {
  using core::detail::Access;
  for (;;) {
    Selected<SelectItem<A>, SelectItem<B>> out;
    if (core::detail::coin()) {
      if (detail::take<1>(first, out, out.first_ended)) {
        out.second_ended = second.ended();
        co_return out;
      }
      if (detail::take<2>(second, out, out.second_ended))
        co_return out;
    } else {
      if (detail::take<2>(second, out, out.second_ended)) {
        out.first_ended = first.ended();
        co_return out;
      }
      if (detail::take<1>(first, out, out.first_ended))
        co_return out;
    }
    if (out.first_ended && out.second_ended)
      co_return out;
    if (out.first_ended) {
      co_await core::detail::wait_ready(Access::readiness(second));
    } else if (out.second_ended) {
      co_await core::detail::wait_ready(Access::readiness(first));
    } else {
      co_await core::detail::wait_ready(Access::readiness(first), Access::readiness(second));
    }
  }
}

}  // namespace core::channel
