#pragma once
// The protocol's identifiers: node identifiers, terms and log indexes. Each is a distinct type
// around its number so that one cannot be passed for another; all are trivially copyable and
// usable in constant expressions.
//
// Forms: text "7"; debug "NodeId(7)", "Term(3)", "LogIndex(12)"; JSON number; binary fixed-width
// little-endian number (NodeId and LogIndex 8 bytes, Term 4).

#include <fmt/format.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/binary.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"

namespace tarvo {

// A node's identifier; 0 stands for no node (for instance no known leader).
struct NodeId {
  static constexpr std::string_view type_name = "NodeId";
  std::uint64_t value = 0;

  constexpr auto operator<=>(const NodeId&) const = default;
};

// The protocol's logical time.
struct Term {
  static constexpr std::string_view type_name = "Term";
  std::uint32_t value = 0;

  constexpr auto operator<=>(const Term&) const = default;
  constexpr Term& operator++() {
    ++value;
    return *this;
  }
};

// A position in the cluster log, counted from 1; 0 lies before the first entry.
struct LogIndex {
  static constexpr std::string_view type_name = "LogIndex";
  std::uint64_t value = 0;

  constexpr auto operator<=>(const LogIndex&) const = default;
  constexpr LogIndex& operator++() {
    ++value;
    return *this;
  }
};

// Plain unsigned arithmetic: callers keep indexes and terms in range.
constexpr Term operator+(Term t, std::uint32_t n) {
  return Term{t.value + n};
}
constexpr LogIndex operator+(LogIndex i, std::uint64_t n) {
  return LogIndex{i.value + n};
}
constexpr LogIndex operator-(LogIndex i, std::uint64_t n) {
  return LogIndex{i.value - n};
}

template <class T>
concept Identifier = std::same_as<T, NodeId> || std::same_as<T, Term> || std::same_as<T, LogIndex>;

using core::DebugOnly;
using core::TextOrDebug;

}  // namespace tarvo

template <tarvo::Identifier T>
struct std::hash<T> {
  std::size_t operator()(T id) const noexcept { return std::hash<decltype(id.value)>{}(id.value); }
};

template <tarvo::Identifier T>
struct fmt::formatter<T> : tarvo::TextOrDebug {
  auto format(T id, fmt::format_context& ctx) const {
    if (debug)
      return fmt::format_to(ctx.out(), "{}({})", T::type_name, id.value);
    return fmt::format_to(ctx.out(), "{}", id.value);
  }
};

template <tarvo::Identifier T>
struct core::binary::Codec<T> {
  static void encode(core::binary::Writer& w, T id) { w.integer(id.value); }
  static std::expected<T, core::binary::DecodeError> decode(core::binary::Reader& r) {
    auto value = r.integer<decltype(T::value)>(T::type_name);
    if (!value)
      return std::unexpected(value.error());
    return T{*value};
  }
};

// A non-negative JSON integer (or plain configuration text) within the type's range.
template <tarvo::Identifier T>
struct core::tree::Read<T> {
  static std::expected<T, core::tree::Error> from(const core::tree::Node& node) {
    auto value = core::tree::read<decltype(T::value)>(node);
    if (!value)
      return std::unexpected(std::move(value).error());
    return T{*value};
  }
};

template <tarvo::Identifier T>
struct core::json::Write<T> {
  static void to(core::json::Writer& w, T id) { w.integer(id.value); }
};
