#include "core/channel.hpp"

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

  ~Armed() {
    if (!armed_)
      return;
    std::lock_guard lock(*source_.mutex);
    if (!link_.linked)
      return;  // the source rang the bell and unlinked us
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

asio::awaitable<void> wait_ready(Readiness source) {
  Bell bell(co_await asio::this_coro::executor, 1);
  Armed armed(source, bell);
  if (armed.arm())
    co_await bell.async_receive(asio::use_awaitable);
}

asio::awaitable<void> wait_ready(Readiness first, Readiness second) {
  Bell bell(co_await asio::this_coro::executor, 1);
  Armed a(first, bell);
  Armed b(second, bell);
  if (a.arm() && b.arm())
    co_await bell.async_receive(asio::use_awaitable);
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
