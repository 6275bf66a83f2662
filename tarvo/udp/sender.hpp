#pragma once
// The batched sender of a node's datagrams to its multicast group.
//
//   UdpSender sender(256, 16384, group);
//   sender.push(rpc);                  // a protocol datagram: status record + Rpc
//   sender.push_system(hello);         // a transport datagram: the SystemMessage alone
//   co_await sender.flush(status, socket, 0, last_term);
//
// Each message is encoded once, straight into a slot of its own; a flush encodes the status
// record once into a header buffer that every protocol datagram of the flush shares (and the
// term written after each Rpc into a trailer buffer that they share too), and sends
// the queue with sendmmsg, at most kMaxBatch datagrams per call. All memory is allocated by the
// constructor. The sender belongs to one task and needs no lock.
//
// The queued datagrams form a contiguous window of slots. A push takes the slot just before the
// window when there is one, else the slot just after it; so after a flush, which leaves the
// window empty where the sent datagrams ended, new datagrams fill the slots towards slot 0 and
// are sent in the order of their slots, not of their pushes.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/binary.hpp"
#include "core/error.hpp"
#include "tarvo/node.hpp"
#include "tarvo/rpc.hpp"

namespace tarvo::udp::sender {

class UdpSenderError final : public core::Error {
 public:
  enum class Kind {
    BufferIsFull,
    HeaderSerialization,
    RpcSerialization,
    SysSerialization,
    SendMMsg,
    Writable,
  };

  static UdpSenderError buffer_is_full() { return UdpSenderError(Kind::BufferIsFull, nullptr); }
  static UdpSenderError header_serialization(core::binary::BufferFull source);
  static UdpSenderError rpc_serialization(core::binary::BufferFull source);
  static UdpSenderError sys_serialization(core::binary::BufferFull source);
  static UdpSenderError send_mmsg(core::OsError source);
  // `source`: the runtime's readiness error.
  static UdpSenderError writable(core::OsError source);

  Kind kind() const { return kind_; }
  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  UdpSenderError(Kind kind, core::Cause source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  core::Cause source_;  // null for BufferIsFull
};

// Where a flush sends its batches: the group's socket, or a stand-in in tests.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // Resumes once the sink may take datagrams; an error ends the flush.
  virtual boost::asio::awaitable<boost::system::error_code> writable() = 0;
  // One sendmmsg over `batch`: the number of datagrams taken from its front, or the errno.
  virtual std::expected<std::size_t, core::OsError> send(std::span<mmsghdr> batch, int flags) = 0;
};

class UdpSender {
 public:
  // The most datagrams that one send call carries.
  static constexpr std::size_t kMaxBatch = 1024;

  // `slots` datagram slots of `slot_size` bytes each, and a header buffer of `slot_size` bytes;
  // every datagram goes to `group`.
  UdpSender(std::size_t slots, std::size_t slot_size, const boost::asio::ip::udp::endpoint& group);

  UdpSender(UdpSender&&) noexcept = default;
  UdpSender& operator=(UdpSender&&) noexcept = default;

  // Queues a protocol datagram; its Rpc's encoded length, or BufferIsFull (the window holds every
  // slot) or RpcSerialization (longer than a slot). A refused push changes nothing.
  std::expected<std::size_t, UdpSenderError> push(const rpc::Rpc& rpc);
  // Queues a transport datagram; its encoded length, or BufferIsFull or SysSerialization.
  std::expected<std::size_t, UdpSenderError> push_system(const rpc::SystemMessage& message);
  // push for callers that do not handle refusals: a refused Rpc is logged as dropped.
  void push_back(const rpc::Rpc& rpc);

  // Sends every queued datagram, the protocol datagrams headed by `header` and, given
  // `last_term`, ended by it after their Rpc, waiting for the
  // socket to become writable before each send call. The socket or sink must outlive the flush;
  // the status record is held by the flush itself. On HeaderSerialization nothing is sent; on
  // SendMMsg or Writable the datagrams not yet sent stay queued for the next flush.
  boost::asio::awaitable<std::expected<void, UdpSenderError>> flush(
      Node header, boost::asio::ip::udp::socket& socket, int flags,
      std::optional<Term> last_term = std::nullopt);
  boost::asio::awaitable<std::expected<void, UdpSenderError>> flush(
      Node header, BatchSink& sink, int flags, std::optional<Term> last_term = std::nullopt);

  // The window: the queued datagrams occupy slots start() to start() + count() - 1.
  std::size_t start() const { return start_; }
  std::size_t count() const { return count_; }

 private:
  // The slot the next push takes; the window must have room.
  std::size_t next_slot() const { return start_ > 0 ? start_ - 1 : count_; }
  std::span<std::uint8_t> payload(std::size_t slot);
  void enqueue(std::size_t slot, std::size_t length, bool with_header);

  std::size_t slot_size_;
  std::unique_ptr<boost::asio::ip::udp::endpoint> group_;  // every message header names it
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> trailer_;
  // Slot i: bytes [i * slot_size, (i + 1) * slot_size). Left unwritten, so that only the slots
  // that datagrams have used take memory.
  std::unique_ptr<std::uint8_t[]> payloads_;
  // 3i: the header buffer, 3i + 1: slot i's payload, 3i + 2: the trailer buffer
  std::vector<iovec> parts_;
  std::vector<mmsghdr> messages_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tarvo::udp::sender
