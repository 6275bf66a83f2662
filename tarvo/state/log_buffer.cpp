/*
 * Implements LogBuffer, a deque of entries whose positions are offsets from minimum_index_, and
 * the texts of LogError. Entries enter through init, append or overwrite, and leave through
 * overwrite or discard_before. replicate_logs walks from replicate_index_ and uses each entry's
 * last_sent to decide what is due, while set_replicate_from moves that start. Out-of-range reads
 * and resend starts below the minimum are logged under one target.
 */
#include "tarvo/state/log_buffer.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tarvo::state::log_buffer {

namespace {

// The log target for both the error and the info messages; tests capture messages by this exact
// name.
constexpr std::string_view kTarget = "tarvo::state::log_buffer";

using rpc::Rpc;

}  // namespace

// The variant has two alternatives, so anything that is not WrongCommitCount is read as
// LogNotFound.
std::string LogError::text() const {
  if (const auto* e = std::get_if<WrongCommitCount>(&variant_))
    return fmt::format("apply count({}) > maximum log count({})", e->count, e->max_apply_count);
  const auto& e = std::get<LogNotFound>(variant_);
  return fmt::format("log not found at index {}, minimum index is {}", e.index, e.minimum_index);
}

// The qualified alternative name, for example "LogError :: WrongCommitCount".
std::string LogError::description() const {
  return qualified_name();
}

std::string LogError::debug() const {
  if (const auto* e = std::get_if<WrongCommitCount>(&variant_)) {
    return fmt::format("{} {{ count: {}, max_apply_count: {} }}", alternative_name(), e->count,
                       e->max_apply_count);
  }
  const auto& e = std::get<LogNotFound>(variant_);
  // `{:?}` prints the indexes in their debug form, for example LogIndex(3).
  return fmt::format("{} {{ index: {:?}, minimum_index: {:?} }}", alternative_name(), e.index,
                     e.minimum_index);
}

// Indexes are taken from the first entry. Consecutive indexes are assumed, not checked, because
// position() relies on them.
LogBuffer LogBuffer::init(std::vector<Log> logs) {
  LogBuffer buffer;
  for (Log& log : logs)
    buffer.entries_.push_back(LogEntry{.last_sent = std::nullopt, .log = std::move(log)});
  if (!buffer.entries_.empty()) {
    buffer.minimum_index_ = buffer.entries_.front().log.index;
    buffer.replicate_index_ = buffer.minimum_index_;
  }
  return buffer;
}

// A zero minimum with no entries means nothing was ever stored, so the first index is 1. Otherwise
// the result is minimum + size: a minimum of 4 with 3 entries gives 7, and an emptied buffer with
// minimum 9 gives 9.
LogIndex LogBuffer::next_index() const {
  if (minimum_index_ == LogIndex{} && entries_.empty())
    return LogIndex{1};
  return minimum_index_ + entries_.size();
}

Term LogBuffer::last_term() const {
  return entries_.empty() ? Term{} : entries_.back().log.term;
}

void LogBuffer::append(Log log) {
  // A zero minimum means nothing was ever stored. After discard_before empties a buffer, the
  // minimum stays nonzero, so a later append does not reset the indexes.
  if (minimum_index_ == LogIndex{}) {
    minimum_index_ = log.index;
    replicate_index_ = log.index;
  }
  entries_.push_back(LogEntry{.last_sent = std::nullopt, .log = std::move(log)});
}

// Below the minimum, the lookup is logged and null is returned. Past the end, null is returned
// without logging. The early return keeps position() from subtracting past zero.
const LogEntry* LogBuffer::get(LogIndex index) const {
  if (index < minimum_index_) {
    log_below_minimum(index);
    return nullptr;
  }
  const std::uint64_t at = position(index);
  return at < entries_.size() ? &entries_[at] : nullptr;
}

// log.index must lie within the held range, because its position indexes entries_ directly.
void LogBuffer::overwrite(Log log) {
  const auto at = static_cast<std::ptrdiff_t>(position(log.index));
  entries_[at] = LogEntry{.last_sent = std::nullopt, .log = std::move(log)};
  // Everything after the replaced entry goes. Overwriting 3 in entries 1 to 5 leaves 1 to 3.
  entries_.erase(entries_.begin() + at + 1, entries_.end());
}

bool LogBuffer::replicate_logs(Time now, Term term, core::Duration retry_interval,
                               RpcSinkRef sender) {
  // discard_before can raise the minimum without moving replicate_index_. In that case, nothing is
  // sent.
  if (replicate_index_ < minimum_index_) {
    log_below_minimum(replicate_index_);
    return false;
  }
  bool sent = false;
  for (std::uint64_t at = position(replicate_index_); at < entries_.size(); ++at) {
    LogEntry& entry = entries_[at];
    // Once one entry is due, the ones after it go with it: a member stores entries only in
    // order, and one that lacks this entry would otherwise get each later one on that entry's
    // own schedule, refuse it while the gap lasts, and catch up one entry per retry interval.
    if (!sent && entry.last_sent && !has_passed(*entry.last_sent, retry_interval, now))
      continue;
    // Stamping every sent entry restarts its retry interval. This applies even to an entry that
    // went only because an earlier one was due.
    entry.last_sent = now;
    const Rpc message =
        Rpc::AppendEntry{.term = term, .entry = rpc::AppendEntry::from_log(entry.log)};
    KLOG_INFO(kTarget, "sending rpc {}", message);
    sender.push_back(message);
    sent = true;
  }
  return sent;
}

// A count capped at the size lets an index past the end empty the buffer while the minimum still
// moves to it. replicate_index_ is left as it is.
void LogBuffer::discard_before(LogIndex index) {
  if (index <= minimum_index_)
    return;
  const std::uint64_t count = std::min<std::uint64_t>(position(index), entries_.size());
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
  minimum_index_ = index;
}

void LogBuffer::set_replicate_from(LogIndex index) {
  // Clamping keeps position() from being called below the minimum. For example, with a minimum of
  // 4, asking for 2 gives 4.
  const LogIndex start = std::max(minimum_index_, index);
  // Moved back: a member lacks entries it was sent, or holds others, and needs the whole run
  // from there at once.
  if (start < replicate_index_) {
    // Clearing last_sent from the new start onward makes each of those entries due in the next
    // pass. Moving forward clears nothing, so the entries keep their timestamps.
    for (std::uint64_t at = position(start); at < entries_.size(); ++at)
      entries_[at].last_sent.reset();
  }
  replicate_index_ = start;
}

void LogBuffer::log_below_minimum(LogIndex index) const {
  KLOG_ERROR(kTarget,
             "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}", index,
             minimum_index_, replicate_index_);
}

}  // namespace tarvo::state::log_buffer
