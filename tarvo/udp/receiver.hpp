#pragma once
// The batched receiver of the group's datagrams, and the protocol's clock tick.
//
//   auto [events_tx, events] = core::channel::unbounded<UdpReceiverEvent>();
//   UdpReceiver::run(std::move(receiver), std::move(events_tx), tick_period);
//   while (auto event = co_await events.recv()) ...   // a receive pass, or a tick (both empty)
//
// The receive task takes up to `slots` datagrams per pass with recvmmsg (at most kMaxBatch per
// call), each with its source address, decodes them, and sends one event per pass, also when
// nothing was taken. Undecodable
// datagrams and failed passes are logged and left out; the task never ends on them. The tick task
// sends an empty event at once and then once per period, delivering missed ticks back to back
// when it falls behind. Both tasks end at their first send after the queue's reader is gone.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/ip.hpp"
#include "tarvo/rpc.hpp"

namespace tarvo::udp::receiver {

// One delivery to the cluster task.
struct UdpReceiverEvent {
  std::vector<rpc::Message> messages;               // in delivery order (rpc::delivery_order)
  std::vector<rpc::SystemMessage> system_messages;  // in arrival order
  std::vector<core::IpAddress> sources;             // sources[i]: where messages[i] came from

  bool operator==(const UdpReceiverEvent&) const = default;
};

class UdpReceiverError final : public core::Error {
 public:
  enum class Kind { HeaderDeserialization, RpcDeserialization, Readable, RecvMMsg };

  // The status record's decoding error.
  static UdpReceiverError header_deserialization(core::binary::DecodeError source);
  static UdpReceiverError rpc_deserialization(core::binary::DecodeError source);
  // `source`: the runtime's readiness error.
  static UdpReceiverError readable(core::OsError source);
  static UdpReceiverError recv_mmsg(core::OsError source);

  Kind kind() const { return kind_; }
  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  UdpReceiverError(Kind kind, core::Cause source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  core::Cause source_;
};

// The address that a received datagram's sender address names; the unspecified IPv4 address
// when the receive call gave none of either family.
core::IpAddress source_address(const sockaddr_in6& name, socklen_t length);

// The decoding half of a receive pass; no I/O.
class DecodedBatch {
 public:
  // Room for `capacity` protocol messages before any allocation.
  explicit DecodedBatch(std::size_t capacity);

  // Empties the lists and the kept errors; their capacity stays.
  void clear();
  // Decodes one datagram, sent from `source`, into a protocol message, a transport message or a
  // kept error.
  void add(std::span<const std::uint8_t> datagram, const core::IpAddress& source);
  // Puts the protocol messages stably into delivery order, then logs the kept errors in order.
  void finish();

  const std::vector<rpc::SystemMessage>& system_messages() const { return system_messages_; }
  const std::vector<UdpReceiverError>& errors() const { return errors_; }
  // A copy of the lists, the protocol messages in the order that finish() gave them, each with
  // its source.
  UdpReceiverEvent event() const;

 private:
  // In arrival order; order_ holds their positions in delivery order, so that sorting moves
  // indexes, not messages.
  std::vector<rpc::Message> messages_;
  std::vector<core::IpAddress> sources_;
  std::vector<std::uint32_t> order_;
  std::vector<rpc::SystemMessage> system_messages_;
  std::vector<UdpReceiverError> errors_;
};

// Where a receive pass takes its datagrams from: the receiving socket, or a stand-in in tests.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // Resumes once datagrams may be waiting; an error abandons the pass.
  virtual boost::asio::awaitable<boost::system::error_code> readable() = 0;
  // One recvmmsg into `batch`: the number of datagrams received into its front (the length of
  // each in its msg_len, its sender in its msg_name), or the errno.
  virtual std::expected<std::size_t, core::OsError> receive(std::span<mmsghdr> batch) = 0;
};

class UdpReceiver {
 public:
  // The most datagrams that one receive call takes.
  static constexpr std::size_t kMaxBatch = 1024;

  // Takes up to `slots` datagrams per pass, each kept up to `slot_size` bytes (the rest of a
  // longer one is lost).
  UdpReceiver(boost::asio::ip::udp::socket socket, std::size_t slots, std::size_t slot_size);

  UdpReceiver(UdpReceiver&&) noexcept = default;
  UdpReceiver& operator=(UdpReceiver&&) noexcept = default;

  // Starts the receive task, which owns `receiver` and closes its socket when it ends, then the
  // tick task, both on the socket's executor; returns at once. `period` is at least 1 ms.
  static void run(UdpReceiver receiver, core::channel::UnboundedSender<UdpReceiverEvent> events,
                  core::Duration period);

  // One receive pass from `source`: the event to deliver, or nothing when a readiness or receive
  // error abandoned the pass (it is logged; what was taken is discarded).
  boost::asio::awaitable<std::optional<UdpReceiverEvent>> receive_pass(BatchSource& source);

 private:
  static boost::asio::awaitable<void> receive_task(
      UdpReceiver self, core::channel::UnboundedSender<UdpReceiverEvent> events);

  boost::asio::ip::udp::socket socket_;
  std::size_t slot_size_;
  // Slot i: bytes [i * slot_size, (i + 1) * slot_size). Left unwritten, so that only the slots
  // that datagrams have reached take memory.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<iovec> parts_;         // one per slot
  std::vector<sockaddr_in6> names_;  // one per slot: room for a sender of either family
  std::vector<mmsghdr> messages_;
  DecodedBatch batch_;
};

}  // namespace tarvo::udp::receiver
