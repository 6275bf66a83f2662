// The step: one transport delivery, every part in order, and the write that is sent at once.

#include <iterator>

#include "tarvo/state/node.hpp"
#include "tarvo/state/node_check.hpp"

namespace tarvo::state::node {

// Constructed first so that its destructor checks the invariants on every exit, the early return
// included; ready is reset because a caller may pass the same Ready to each step.
void NodeState::step(Time now, const Input& input, Runtime& runtime, Ready& ready) {
  const InvariantCheck check(*this);
  ready.messages.clear();
  ready.resent = 0;
  ready.events.clear();
  ready.unheld.reset();

  Queue answers;
  receive(now, input.batch, answers, ready.events);
  // A false answer ends the step with only the batch's answers: nothing is applied or resent and
  // the timers are not run.
  if (!runtime.received(now)) {
    ready.messages.assign(std::make_move_iterator(answers.begin()),
                          std::make_move_iterator(answers.end()));
    return;
  }
  apply_committed(now, input.hold, runtime, ready);
  // The resends go out before the answers of the batch.
  send_entries(now, ready.messages);
  // resent counts the leading resends: two resends and one answer give three messages with resent
  // 2.
  ready.resent = ready.messages.size();
  ready.messages.insert(ready.messages.end(), std::make_move_iterator(answers.begin()),
                        std::make_move_iterator(answers.end()));
  handle_timer(now, ready.messages, ready.events);
}

void NodeState::apply_committed(Time now, std::optional<HoldBack> hold, Runtime& runtime,
                                Ready& ready) {
  const ApplyRange range = compact_and_find_range(hold);
  std::uint64_t count = 0;
  // Applying stops after range.last, when the runtime stops taking entries, at an entry the buffer
  // lacks (named in unheld), or after a refused entry, which still counts.
  for (LogIndex i = range.first; i <= range.last && runtime.applying(); ++i) {
    const auto* entry = logs_.get(i);
    if (entry == nullptr) {
      ready.unheld = i;
      break;
    }
    const auto applied = apply_entry(now, i, entry->log.payload);
    runtime.apply(now, entry->log, applied);
    ++count;
    if (!applied)
      break;
  }
  if (count > 0)
    advance_applied(count);
}

std::expected<PushedLog, StateError> NodeState::propose(Time now, logs::ClusterLog payload,
                                                        log_buffer::RpcSinkRef sink) {
  auto pushed = push_log(std::move(payload));
  if (pushed)
    send_entries(now, sink);
  return pushed;
}

}  // namespace tarvo::state::node
