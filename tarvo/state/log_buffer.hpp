#pragma once
// LogBuffer, a node's window of the cluster log (entries of tarvo/logs.hpp) with the leader's
// resend pass, and its error LogError.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sum_type.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::log_buffer {

// One cluster-log entry (defined beside its payload).
using logs::Log;

// A held entry with the time it was last sent.
struct LogEntry {
  std::optional<Time> last_sent;  // absent: never sent
  Log log;

  bool operator==(const LogEntry&) const = default;
};

// The log buffer's error; it reaches callers only as the cause of the node state's error.
struct LogErrorAlternatives {
  struct WrongCommitCount {
    std::uint64_t count;
    std::uint64_t max_apply_count;
    bool operator==(const WrongCommitCount&) const = default;
  };
  struct LogNotFound {
    LogIndex index;
    LogIndex minimum_index;
    bool operator==(const LogNotFound&) const = default;
  };
  using Variant = std::variant<WrongCommitCount, LogNotFound>;
};

class LogError final : public core::Error, public core::SumType<LogError, LogErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;
};

// Anything that queues an Rpc for sending: the datagram sender, which logs and drops what it
// cannot queue, or a test's list.
template <class S>
concept RpcSink = requires(S& sink, const rpc::Rpc& message) {
  sink.push_back(message);
};

// A borrowed RpcSink, so that the resend pass needs no template. Must not outlive the sink.
class RpcSinkRef {
 public:
  template <RpcSink S>
  requires(!std::same_as<S, RpcSinkRef>) RpcSinkRef(S& sink)  // NOLINT: implicit by design
      : sink_(&sink), push_back_([](void* s, const rpc::Rpc& message) {
          static_cast<S*>(s)->push_back(message);
        }) {}

  void push_back(const rpc::Rpc& message) const { push_back_(sink_, message); }

 private:
  void* sink_;
  void (*push_back_)(void*, const rpc::Rpc&);
};

// A node's window of the cluster log: the consecutive entries from minimum_index() up to the
// last one it holds; the entry with index i sits at position i - minimum_index(). The leader
// appends and resends; every other node stores what the leader sends. Entries leave from the
// front through compaction and, on a follower, from the back when the leader overwrites them.
class LogBuffer {
 public:
  using const_iterator = std::deque<LogEntry>::const_iterator;

  // Empty; minimum_index() 0 until something is stored.
  LogBuffer() = default;
  // The given entries in the given order, never sent, as a joining node receives them; their
  // indexes are taken as they are. Both indexes are the first entry's, or 0.
  static LogBuffer init(std::vector<Log> logs);

  // Index of the first held entry; 0 while nothing has ever been stored.
  LogIndex minimum_index() const { return minimum_index_; }
  // The leader resends entries from here on. Never below minimum_index().
  LogIndex replicate_index() const { return replicate_index_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Where the next entry goes: after the last held one; 1 in a buffer that never held any.
  LogIndex next_index() const;
  // The index of the last held entry (next_index() - 1).
  LogIndex last_index() const { return next_index() - 1; }
  // The term of the last held entry; 0 when none is held.
  Term last_term() const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Adds `log` at the back, never sent. The first entry of a buffer that never held any sets
  // both indexes to its index. The caller keeps the indexes consecutive.
  void append(Log log);
  // The entry with `index`, or nullptr. An index below minimum_index() is logged as an error.
  const LogEntry* get(LogIndex index) const;
  // Replaces the held entry with log.index by `log`, never sent, and drops every entry after it.
  void overwrite(Log log);

  // The leader's resend pass: hands every entry from replicate_index() on that was never sent,
  // or last sent `retry_interval` or longer ago, to `sender` as an AppendEntry of `term`, and
  // marks it sent at `now`. True when anything was handed over.
  bool replicate_logs(Time now, Term term, core::Duration retry_interval, RpcSinkRef sender);

  // Drops the entries below `index` (all that are held when fewer) and makes `index` the minimum
  // index; nothing when `index` is not above it. Entries leave only from the front.
  void discard_before(LogIndex index);
  // Resends start at `index`, but never below minimum_index(). Moved back, every entry from
  // there on is due at once.
  void set_replicate_from(LogIndex index);

 private:
  // The position of `index`, which must not be below minimum_index().
  std::uint64_t position(LogIndex index) const { return index.value - minimum_index_.value; }
  void log_below_minimum(LogIndex index) const;

  std::deque<LogEntry> entries_;
  LogIndex minimum_index_{};
  LogIndex replicate_index_{};
};

}  // namespace tarvo::state::log_buffer
