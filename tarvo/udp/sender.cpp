/*
 * Builds outgoing UDP datagrams in preallocated slots and sends them to one multicast group in
 * batches with sendmmsg. push and push_system encode a message into a free slot's payload. flush
 * then encodes the status record once into a header buffer that every slot shares, adds an
 * optional last-term trailer, and sends pending slots through a BatchSink until none remain. Rpc
 * datagrams are header, payload and trailer; system messages are the payload alone. UdpSenderError
 * pairs a kind with its cause, and its texts come from a table indexed by that kind.
 */
#include "tarvo/udp/sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>

#include "core/log.hpp"

namespace tarvo::udp::sender {

namespace {

struct Variant {
  std::string_view name;
  std::string_view text;
};

// variant() indexes this by Kind's numeric value, so the entries must follow Kind's declaration
// order.
constexpr std::array<Variant, 6> kVariants{{
    {"BufferIsFull", "udp send buffer is full"},
    {"HeaderSerialization", "error while header serialization"},
    {"RpcSerialization", "error while rpc serialization"},
    {"SysSerialization", "error while sys message serialization"},
    {"SendMMsg", "sendmmsg error"},
    {"Writable", "socket::writable error"},
}};

const Variant& variant(UdpSenderError::Kind kind) {
  return kVariants[static_cast<std::size_t>(kind)];
}

// The group's socket: readiness through the runtime, sending with sendmmsg.
class SocketSink final : public BatchSink {
 public:
  explicit SocketSink(boost::asio::ip::udp::socket& socket) : socket_(socket) {}

  boost::asio::awaitable<boost::system::error_code> writable() override {
    boost::system::error_code ec;
    // redirect_error turns a failed wait into the returned code instead of an exception.
    co_await socket_.async_wait(boost::asio::socket_base::wait_write,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
  }

  std::expected<std::size_t, core::OsError> send(std::span<mmsghdr> batch, int flags) override {
    int sent = ::sendmmsg(socket_.native_handle(), batch.data(),
                          static_cast<unsigned>(batch.size()), flags);
    // sendmmsg returns -1 and sets errno on failure; otherwise it returns the number of messages
    // sent, which can be fewer than offered.
    if (sent < 0)
      return std::unexpected(core::OsError::last());
    return static_cast<std::size_t>(sent);
  }

 private:
  boost::asio::ip::udp::socket& socket_;
};

}  // namespace

UdpSenderError UdpSenderError::header_serialization(core::binary::BufferFull source) {
  return UdpSenderError(Kind::HeaderSerialization, core::make_cause(source));
}
UdpSenderError UdpSenderError::rpc_serialization(core::binary::BufferFull source) {
  return UdpSenderError(Kind::RpcSerialization, core::make_cause(source));
}
UdpSenderError UdpSenderError::sys_serialization(core::binary::BufferFull source) {
  return UdpSenderError(Kind::SysSerialization, core::make_cause(source));
}
UdpSenderError UdpSenderError::send_mmsg(core::OsError source) {
  return UdpSenderError(Kind::SendMMsg, core::make_cause(source));
}
UdpSenderError UdpSenderError::writable(core::OsError source) {
  return UdpSenderError(Kind::Writable, core::make_cause(source));
}

std::string UdpSenderError::text() const {
  return std::string(variant(kind_).text);
}

std::string UdpSenderError::description() const {
  return fmt::format("UdpSenderError :: {}", variant(kind_).name);
}

// Without a cause only the kind's name is shown, e.g. SendMMsg; with one, the form is SendMMsg {
// source: ... }.
std::string UdpSenderError::debug() const {
  if (!source_)
    return std::string(variant(kind_).name);
  return fmt::format("{} {{ source: {} }}", variant(kind_).name, source_->debug());
}

UdpSender::UdpSender(std::size_t slots, std::size_t slot_size,
                     const boost::asio::ip::udp::endpoint& group)
    : slot_size_(slot_size),
      group_(std::make_unique<boost::asio::ip::udp::endpoint>(group)),
      header_(slot_size),
      trailer_(sizeof(Term)),
      payloads_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_size)),
      parts_(3 * slots),
      messages_(slots) {
  // Each slot owns three iovecs in the order header, payload, trailer: header and trailer point at
  // the one shared buffer of each kind, payload at the slot's own slot_size bytes. msg_name and
  // iov_base hold raw pointers into these buffers and group_'s heap copy, so none may be
  // reallocated while the sender is in use.
  for (std::size_t i = 0; i < slots; ++i) {
    parts_[3 * i].iov_base = header_.data();
    parts_[3 * i + 1].iov_base = payloads_.get() + i * slot_size;
    parts_[3 * i + 2].iov_base = trailer_.data();
    msghdr& message = messages_[i].msg_hdr;
    message.msg_name = group_->data();
    message.msg_namelen = static_cast<socklen_t>(group_->size());
  }
}

std::span<std::uint8_t> UdpSender::payload(std::size_t slot) {
  return std::span(payloads_.get() + slot * slot_size_, slot_size_);
}

void UdpSender::enqueue(std::size_t slot, std::size_t length, bool with_header) {
  parts_[3 * slot + 1].iov_len = length;
  parts_[3 * slot + 2].iov_len = 0;
  msghdr& message = messages_[slot].msg_hdr;
  // Rpc datagrams start msg_iov at the header iovec and send three parts; system messages start at
  // the payload and send one. The trailer length is zeroed here and set by flush.
  message.msg_iov = &parts_[with_header ? 3 * slot : 3 * slot + 1];
  message.msg_iovlen = with_header ? 3 : 1;
  ++count_;
  if (start_ > 0)
    --start_;
}

std::expected<std::size_t, UdpSenderError> UdpSender::push(const rpc::Rpc& rpc) {
  // Checked before a slot is chosen, so a full sender leaves its slots untouched.
  if (count_ >= messages_.size())
    return std::unexpected(UdpSenderError::buffer_is_full());
  const std::size_t slot = next_slot();
  auto length = rpc::encode_rpc(rpc, payload(slot));
  // On an encoding failure the slot is not enqueued and count_ is unchanged.
  if (!length)
    return std::unexpected(UdpSenderError::rpc_serialization(length.error()));
  enqueue(slot, *length, true);
  return *length;
}

std::expected<std::size_t, UdpSenderError> UdpSender::push_system(
    const rpc::SystemMessage& message) {
  if (count_ >= messages_.size())
    return std::unexpected(UdpSenderError::buffer_is_full());
  const std::size_t slot = next_slot();
  auto length = rpc::encode_system(message, payload(slot));
  if (!length)
    return std::unexpected(UdpSenderError::sys_serialization(length.error()));
  enqueue(slot, *length, false);
  return *length;
}

void UdpSender::push_back(const rpc::Rpc& rpc) {
  if (auto pushed = push(rpc); !pushed)
    KLOG_ERROR("tarvo::udp::sender", "rpc is dropped!: {}", pushed.error().text());
}

boost::asio::awaitable<std::expected<void, UdpSenderError>> UdpSender::flush(
    Node header, boost::asio::ip::udp::socket& socket, int flags, std::optional<Term> last_term) {
  SocketSink sink(socket);
  co_return co_await flush(std::move(header), sink, flags, last_term);
}

boost::asio::awaitable<std::expected<void, UdpSenderError>> UdpSender::flush(
    Node header, BatchSink& sink, int flags, std::optional<Term> last_term) {
  // Encoded once into the shared header buffer, it reaches every pending rpc datagram through that
  // datagram's header iovec.
  auto header_length = rpc::encode_header(header, header_);
  if (!header_length)
    co_return std::unexpected(UdpSenderError::header_serialization(header_length.error()));
  std::size_t trailer_length = 0;
  if (last_term) {
    auto written = rpc::encode_last_term(*last_term, trailer_);
    if (!written)
      co_return std::unexpected(UdpSenderError::header_serialization(written.error()));
    trailer_length = *written;
  }
  // Also the datagrams left over from a failed flush go out under this flush's status record.
  for (std::size_t slot = start_; slot < start_ + count_; ++slot) {
    parts_[3 * slot].iov_len = *header_length;
    // Only rpc slots have three iovecs; a system message never gets a header or a trailer.
    if (messages_[slot].msg_hdr.msg_iovlen == 3)
      parts_[3 * slot + 2].iov_len = trailer_length;
  }

  while (count_ > 0) {
    // Writability is awaited before every send, including after EAGAIN below, where the loop comes
    // back here.
    if (auto ec = co_await sink.writable()) {
      // A reactor socket reports readiness failures as errno values.
      co_return std::unexpected(UdpSenderError::writable(core::OsError(ec.value())));
    }
    const auto batch = std::span(messages_).subspan(start_, std::min(count_, kMaxBatch));
    auto sent = sink.send(batch, flags);
    // An interrupted call is repeated at once with the same batch.
    while (!sent && sent.error().code() == EINTR)
      sent = sink.send(batch, flags);
    if (sent) {
      // A partial send moves past the sent messages, e.g. start_ 0 and count_ 5 with 3 sent gives
      // start_ 3 and count_ 2, so the next batch begins at slot 3.
      start_ += *sent;
      count_ -= *sent;
    } else if (sent.error().code() != EAGAIN) {  // EWOULDBLOCK is the same number on Linux
      // Unsent datagrams stay pending for a later flush.
      co_return std::unexpected(UdpSenderError::send_mmsg(sent.error()));
    }
  }
  co_return std::expected<void, UdpSenderError>{};
}

}  // namespace tarvo::udp::sender
