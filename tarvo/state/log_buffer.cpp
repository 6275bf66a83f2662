#include "tarvo/state/log_buffer.hpp"

namespace {

using tarvo::state::log_buffer::Log;

constexpr std::string_view kLogKeys[] = {"index", "term", "prev-log-term", "payload"};

}  // namespace

fmt::format_context::iterator fmt::formatter<Log>::format(const Log& log,
                                                          fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "Log {{ index: {:?}, term: {:?}, prev_log_term: {:?}, payload: {:?} }}",
                        log.index, log.term, log.prev_log_term, log.payload);
}

namespace core::tree {

std::expected<Log, Error> Read<Log>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct Log", kLogKeys, Unknown::Skip}));
  return Log{
      .index = CORE_TRY(r.required<tarvo::LogIndex>(0)),
      .term = CORE_TRY(r.required<tarvo::Term>(1)),
      .prev_log_term = CORE_TRY(r.required<tarvo::Term>(2)),
      .payload = CORE_TRY(r.required<tarvo::logs::ClusterLog>(3)),
  };
}

}  // namespace core::tree

namespace core::json {

void Write<Log>::to(Writer& w, const Log& log) {
  w.begin_object();
  w.field(kLogKeys[0], log.index);
  w.field(kLogKeys[1], log.term);
  w.field(kLogKeys[2], log.prev_log_term);
  w.field(kLogKeys[3], log.payload);
  w.end_object();
}

}  // namespace core::json
