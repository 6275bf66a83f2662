/*
 * Refuses write commands while a leader change is pending, answering both of their channels. It
 * also formats NewNode for log lines from its field list.
 */
#include "tarvo/cluster/commands.hpp"

#include <type_traits>

namespace tarvo::cluster::commands {

namespace {

template <class W>
bool refuse(W& write) {
  // Both channels are answered so that a controller waiting on either one stops waiting. Reply
  // gets TryLater, and commit gets nothing, which is the same answer a replaced entry gets.
  write.reply.send(std::unexpected(Error::TryLater{}));
  write.commit.send(std::nullopt);
  return true;
}

}  // namespace

std::optional<Command> Command::fail_if_write() && {
  const bool consumed = std::visit(
      []<class V>(V& command) {
        if constexpr (std::is_same_v<V, AddNode> || std::is_same_v<V, ZebReady> ||
                      std::is_same_v<V, RemoveNode> || std::is_same_v<V, SetLeader> ||
                      std::is_same_v<V, UpdateConfig>)
          return refuse(command);
        else
          return false;
      },
      variant_);
  if (consumed)
    return std::nullopt;
  return std::move(*this);
}

}  // namespace tarvo::cluster::commands

namespace {
using tarvo::cluster::commands::NewNode;
}  // namespace

fmt::format_context::iterator fmt::formatter<NewNode>::format(const NewNode& node,
                                                              fmt::format_context& ctx) const {
  return core::fields::format(ctx.out(), "NewNode", node);
}
