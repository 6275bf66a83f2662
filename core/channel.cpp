#include "core/channel.hpp"

#include <array>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <random>

namespace core::detail {

namespace asio = boost::asio;

// Asio stores a channel's buffered error codes as runs of equal codes, the first run in place and
// any further in a container. A bell only ever rings with one code, so that container stays
// empty, and std::list, unlike the default std::deque, allocates nothing while empty.
struct BellTraits : asio::experimental::channel_traits<void(boost::system::error_code)> {
  template <typename...>
  struct rebind {
    using other = BellTraits;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

// The bell of one waiting coroutine. Ringing it from any thread posts the coroutine's
// resumption to the coroutine's executor, and a bell rung before the wait keeps the ring. Asio
// owns the pending wait, so a context shut down with waiters destroys them cleanly.
using Bell = asio::experimental::basic_concurrent_channel<asio::any_io_executor, BellTraits,
                                                          void(boost::system::error_code)>;

struct WaitList::Link {
  Bell* bell;
  Link* prev = nullptr;
  Link* next = nullptr;
  bool linked = false;
};

void WaitList::wake_all_waiting() {
  for (Link* link = std::exchange(head_, nullptr); link != nullptr; link = link->next) {
    link->linked = false;
    link->bell->try_send(boost::system::error_code{});  // false: rung already, which is enough
  }
}

// One wait on one source: the bell's link in that source's waiters while the wait lasts.
class Armed {
 public:
  Armed(Readiness source, Bell& bell) : source_(source), link_{&bell} {}
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

  ~Armed() { disarm(); }

  // Unlinks the bell, unless the source rang it and unlinked it already.
  void disarm() {
    if (!std::exchange(armed_, false))
      return;
    std::lock_guard lock(*source_.mutex);
    if (!link_.linked)
      return;
    link_.linked = false;
    WaitList& list = *source_.waiters;
    (link_.prev != nullptr ? link_.prev->next : list.head_) = link_.next;
    if (link_.next != nullptr)
      link_.next->prev = link_.prev;
  }

  // Links the bell in, unless the source is ready already: false then. The test and the link
  // happen under the source's lock, so no change after the test goes unrung.
  bool arm() {
    std::lock_guard lock(*source_.mutex);
    if (source_.ready(source_.receiver))
      return false;
    WaitList& list = *source_.waiters;
    link_.next = list.head_;
    if (list.head_ != nullptr)
      list.head_->prev = &link_;
    list.head_ = &link_;
    link_.linked = true;
    armed_ = true;
    return true;
  }

 private:
  Readiness source_;
  WaitList::Link link_;
  bool armed_ = false;
};

// The completion handler of a bell's receive. A context shut down with the receive pending
// destroys the handler unrun but leaves the waiting coroutine's frame for later, and the bell
// then takes itself for awaited still: a queue that rang it would complete a receive that is
// gone. So the handler's going unlinks the bell from its sources first.
template <typename Handler>
class Unlinking {
 public:
  Unlinking(Handler handler, std::array<Armed*, 2> waits)
      : handler_(std::move(handler)), waits_(waits) {}
  Unlinking(Unlinking&& other) noexcept
      : handler_(std::move(other.handler_)), waits_(std::exchange(other.waits_, {})) {}
  Unlinking& operator=(Unlinking&&) = delete;
  ~Unlinking() {
    for (Armed* wait : waits_)
      if (wait != nullptr)
        wait->disarm();
  }

  void operator()(boost::system::error_code ec) {
    waits_ = {};
    std::move(handler_)(ec);
  }

  const Handler& handler() const { return handler_; }

 private:
  Handler handler_;
  std::array<Armed*, 2> waits_;
};

}  // namespace core::detail

// The handler keeps the executor, allocator and cancellation slot of the coroutine it resumes.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, core::detail::Unlinking<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const core::detail::Unlinking<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler());
  }
  static auto get(const core::detail::Unlinking<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
  }
};

namespace core::detail {
namespace {

asio::awaitable<void> ring_of(Bell& bell, std::array<Armed*, 2> waits) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&bell, waits](auto handler) {
        bell.async_receive(Unlinking<decltype(handler)>(std::move(handler), waits));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> wait_ready(Readiness source) {
  Bell bell(co_await asio::this_coro::executor, 1);
  Armed armed(source, bell);
  if (armed.arm())
    co_await ring_of(bell, {&armed, nullptr});
}

asio::awaitable<void> wait_ready(Readiness first, Readiness second) {
  Bell bell(co_await asio::this_coro::executor, 1);
  Armed a(first, bell);
  Armed b(second, bell);
  if (a.arm() && b.arm())
    co_await ring_of(bell, {&a, &b});
}

void QueueCore::add_sender() {
  std::lock_guard lock(mutex);
  ++senders;
}

void QueueCore::drop_sender() {
  std::lock_guard lock(mutex);
  if (--senders == 0)
    waiters.wake_all();
}

bool coin() {
  // splitmix64: small state per thread, and every bit of the output is usable.
  thread_local std::uint64_t state =
      (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return ((z ^ (z >> 31)) >> 63) != 0;
}

}  // namespace core::detail
