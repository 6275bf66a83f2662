/*
 * Receives datagrams from a UDP socket in batches with recvmmsg, decodes them and sends one event
 * per receive pass on a channel. A second task sends empty events as ticks on a timer. UdpReceiver
 * owns one contiguous buffer cut into fixed slots, and the constructor wires an iovec, a
 * sender-address record and an mmsghdr to each slot once. Each pass waits for readiness through a
 * BatchSource, then fills slots until the socket reports EAGAIN or every slot is used.
 * DecodedBatch then sorts the datagrams into protocol messages, transport messages and errors, and
 * orders the protocol messages by index. Errors are logged, not returned.
 */
#include "tarvo/udp/receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "tarvo/logs.hpp"

namespace tarvo::udp::receiver {

namespace {

constexpr std::string_view kTarget = "tarvo::udp::receiver";

struct Variant {
  std::string_view name;
  std::string_view text;
};

// Indexed by Kind's numeric value, so the entries must stay in the enum's order.
constexpr std::array<Variant, 4> kVariants{{
    {"HeaderDeserialization", "error while header deserialization"},
    {"RpcDeserialization", "error while rpc deserialization"},
    {"Readable", "readable error"},
    {"RecvMMsg", "recvmmsg error"},
}};

const Variant& variant(UdpReceiverError::Kind kind) {
  return kVariants[static_cast<std::size_t>(kind)];
}

void log_receive_error(const UdpReceiverError& error) {
  KLOG_ERROR(kTarget, "udp receive error: {}", core::chain_text(error));
}

// The receiving socket: readiness through the runtime, receiving with recvmmsg.
class SocketSource final : public BatchSource {
 public:
  explicit SocketSource(boost::asio::ip::udp::socket& socket) : socket_(socket) {}

  boost::asio::awaitable<boost::system::error_code> readable() override {
    boost::system::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so the pass gets it back as a
    // value.
    co_await socket_.async_wait(boost::asio::socket_base::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
  }

  std::expected<std::size_t, core::OsError> receive(std::span<mmsghdr> batch) override {
    int received = ::recvmmsg(socket_.native_handle(), batch.data(),
                              static_cast<unsigned>(batch.size()), 0, nullptr);
    if (received < 0)
      return std::unexpected(core::OsError::last());
    return static_cast<std::size_t>(received);
  }

 private:
  boost::asio::ip::udp::socket& socket_;
};

boost::asio::awaitable<void> tick_task(core::channel::UnboundedSender<UdpReceiverEvent> events,
                                       std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Ticks are due at fixed points from the start: a wait for a point already passed returns at
  // once, so ticks missed while the thread was busy follow one another until caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // On the first iteration due is the start time, so the first empty event goes out at once.
    // Each later tick is due one period after the previous due point, not after the previous send.
    // Example: with a 100 ms period and the thread busy for 350 ms, the ticks due at 100, 200 and
    // 300 ms go out back to back.
    timer.expires_at(due);
    boost::system::error_code ec;  // only a cancellation fails the wait, and nothing cancels it
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A failed send means the queue's reader is gone, so the task ends.
    if (!events.send(UdpReceiverEvent{}))
      co_return;
    due += period;
  }
}

}  // namespace

UdpReceiverError UdpReceiverError::header_deserialization(core::binary::DecodeError source) {
  return UdpReceiverError(Kind::HeaderDeserialization, core::make_cause(std::move(source)));
}
UdpReceiverError UdpReceiverError::rpc_deserialization(core::binary::DecodeError source) {
  return UdpReceiverError(Kind::RpcDeserialization, core::make_cause(std::move(source)));
}
UdpReceiverError UdpReceiverError::readable(core::OsError source) {
  return UdpReceiverError(Kind::Readable, core::make_cause(source));
}
UdpReceiverError UdpReceiverError::recv_mmsg(core::OsError source) {
  return UdpReceiverError(Kind::RecvMMsg, core::make_cause(source));
}

std::string UdpReceiverError::text() const {
  return std::string(variant(kind_).text);
}

std::string UdpReceiverError::description() const {
  return fmt::format("UdpReceiverError :: {}", variant(kind_).name);
}

std::string UdpReceiverError::debug() const {
  return fmt::format("{} {{ source: {} }}", variant(kind_).name, source_->debug());
}

core::IpAddress source_address(const sockaddr_in6& name, socklen_t length) {
  // The length is msg_namelen after the call has shortened it. Requiring a full sockaddr_in6 (or
  // sockaddr_in) ensures the address bytes were written before they are copied.
  if (name.sin6_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &name.sin6_addr, bytes.size());
    return core::IpAddress(bytes);
  }
  if (name.sin6_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::array<std::uint8_t, 4> bytes;
    // An IPv4 sender is read from the start of the same storage, which has room for either family.
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in&>(name).sin_addr, bytes.size());
    return core::IpAddress(bytes);
  }
  // With too short a length or another family, for example a length of 0, the default-constructed
  // address is returned.
  return core::IpAddress();
}

DecodedBatch::DecodedBatch(std::size_t capacity) {
  messages_.reserve(capacity);
  sources_.reserve(capacity);
  order_.reserve(capacity);
  // Transport messages and errors get a small fixed reserve; more still fit, at the cost of an
  // allocation.
  system_messages_.reserve(8);
  errors_.reserve(4);
}

void DecodedBatch::clear() {
  messages_.clear();
  sources_.clear();
  order_.clear();
  system_messages_.clear();
  errors_.clear();
}

void DecodedBatch::add(std::span<const std::uint8_t> datagram, const core::IpAddress& source) {
  auto decoded = rpc::decode_datagram(datagram);
  if (!decoded) {
    auto& failure = decoded.error();
    // The failure's stage picks the kind, and its decode error becomes the cause.
    errors_.push_back(failure.stage == rpc::DatagramError::Stage::Header
                          ? UdpReceiverError::header_deserialization(std::move(failure.error))
                          : UdpReceiverError::rpc_deserialization(std::move(failure.error)));
    return;
  }
  if (auto* message = std::get_if<rpc::Message>(&*decoded)) {
    // Records the position this message is about to take in messages_. sources_ grows in step, so
    // index i pairs each message with its sender.
    order_.push_back(static_cast<std::uint32_t>(messages_.size()));
    messages_.push_back(std::move(*message));
    sources_.push_back(source);
  } else {
    // Any decoded datagram that is not a protocol message holds a SystemMessage. These keep
    // arrival order and carry no source.
    system_messages_.push_back(std::get<rpc::SystemMessage>(std::move(*decoded)));
  }
}

void DecodedBatch::finish() {
  // The sort is stable, so messages that delivery_order ranks equal keep their arrival order.
  // Example: arrivals A, B, C, with B due before A and C due last, give order_ 1, 0, 2.
  std::ranges::stable_sort(order_, [this](std::uint32_t a, std::uint32_t b) {
    return rpc::delivery_order(messages_[a], messages_[b]) < 0;
  });
  // The errors are logged after sorting, in arrival order, and they stay in errors_ until clear().
  for (const auto& error : errors_)
    KLOG_ERROR(kTarget, "udp deserialization error: {}", core::chain_text(error));
}

UdpReceiverEvent DecodedBatch::event() const {
  // System messages are copied as they are. Protocol messages and their sources are copied in
  // order_ order, so the two lists line up.
  UdpReceiverEvent event{.messages = {}, .system_messages = system_messages_, .sources = {}};
  event.messages.reserve(order_.size());
  event.sources.reserve(order_.size());
  for (const std::uint32_t at : order_) {
    event.messages.push_back(messages_[at]);
    event.sources.push_back(sources_[at]);
  }
  return event;
}

// make_unique_for_overwrite leaves the bytes uninitialised, and vector(n) value-initialises the
// mmsghdr records, so their unset fields are zero. Example: 4 slots of 1500 bytes give a 6000-byte
// buffer, with slot 2 starting at byte 3000.
UdpReceiver::UdpReceiver(boost::asio::ip::udp::socket socket, std::size_t slots,
                         std::size_t slot_size)
    : socket_(std::move(socket)),
      slot_size_(slot_size),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_size)),
      parts_(slots),
      names_(slots),
      messages_(slots),
      batch_(slots) {
  for (std::size_t i = 0; i < slots; ++i) {
    parts_[i] = iovec{buffer_.get() + i * slot_size, slot_size};
    // These pointers reach into the vectors' heap storage. Move-constructing a vector keeps that
    // storage, so the pointers stay valid when UdpReceiver is moved into its task.
    messages_[i].msg_hdr.msg_iov = &parts_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    // msg_namelen is set before each call instead of here, because recvmmsg overwrites it.
    messages_[i].msg_hdr.msg_name = &names_[i];
  }
}

void UdpReceiver::run(UdpReceiver receiver, core::channel::UnboundedSender<UdpReceiverEvent> events,
                      core::Duration period) {
  auto executor = receiver.socket_.get_executor();
  // events is copied here and moved only in the next statement, so each task gets its own sender.
  boost::asio::co_spawn(executor, receive_task(std::move(receiver), events), boost::asio::detached);
  boost::asio::co_spawn(executor, tick_task(std::move(events), period.to_chrono()),
                        boost::asio::detached);
}

boost::asio::awaitable<void> UdpReceiver::receive_task(
    UdpReceiver self, core::channel::UnboundedSender<UdpReceiverEvent> events) {
  // The source borrows self's socket, and self lives in this coroutine's frame for the whole task.
  SocketSource source(self.socket_);
  for (;;) {
    auto event = co_await self.receive_pass(source);
    // An abandoned pass sends nothing, and the loop starts the next pass.
    if (event && !events.send(std::move(*event)))
      co_return;
  }
}

boost::asio::awaitable<std::optional<UdpReceiverEvent>> UdpReceiver::receive_pass(
    BatchSource& source) {
  // Drops the previous pass's decoded lists but keeps their capacity.
  batch_.clear();
  if (auto ec = co_await source.readable()) {
    // A reactor socket reports readiness failures as errno values.
    log_receive_error(UdpReceiverError::readable(core::OsError(ec.value())));
    co_return std::nullopt;
  }

  std::size_t taken = 0;
  while (taken < messages_.size()) {
    // Takes at most kMaxBatch headers per call. Example: 2500 slots take calls of 1024, 1024 and
    // 452, each starting where the last one stopped.
    auto batch = std::span(messages_).subspan(taken, std::min(messages_.size() - taken, kMaxBatch));
    for (mmsghdr& message : batch)
      message.msg_hdr.msg_namelen = sizeof(sockaddr_in6);  // the call shortens it to the sender's
    auto received = source.receive(batch);
    if (received) {
      // After a short count, the next call starts right after the datagrams just received.
      taken += *received;
      continue;
    }
    const int code = received.error().code();
    // Nothing more is queued, so the pass decodes what it has taken.
    if (code == EAGAIN)
      break;  // EWOULDBLOCK is the same number on Linux
    // A signal interrupted the call, so the same span is tried again.
    if (code == EINTR)
      continue;
    log_receive_error(UdpReceiverError::recv_mmsg(received.error()));
    // Any datagrams already taken in this pass are discarded with it.
    co_return std::nullopt;
  }

  // Slot j holds the j-th datagram, because each call filled slots from taken onward. msg_len is
  // its length, at most slot_size.
  for (std::size_t j = 0; j < taken; ++j)
    batch_.add(std::span(buffer_.get() + j * slot_size_, messages_[j].msg_len),
               source_address(names_[j], messages_[j].msg_hdr.msg_namelen));
  batch_.finish();
  // The event is a copy, so batch_ can be cleared and reused by the next pass.
  co_return batch_.event();
}

}  // namespace tarvo::udp::receiver
