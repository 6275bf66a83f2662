#pragma once
// Field lists: a record names its members once, in order, and that one list drives its binary
// encoding and decoding, its JSON object, its reading from the key tree and its debug form.
//
//   struct Point {
//     std::int32_t x = 0;
//     std::optional<std::int32_t> y;
//     static constexpr auto fields() {
//       return std::tuple{core::field("x", &Point::x), core::field("y", "why", &Point::y)};
//     }
//   };
//
// A field has a name, which the debug form and the decoder's messages use, and a key for JSON and
// the key tree (the name unless given). A field may name its own binary codec, a struct with
//   static void encode(binary::Writer&, const T&);
//   static std::expected<T, binary::DecodeError> decode(binary::Reader&, std::string_view name);
// which then replaces the one below. Otherwise, by the type of the member:
//   binary      std::optional: presence mark, then the value; integers and booleans as themselves;
//               a record with a field list: its fields in place; anything else: its Codec
//               (std::vector has none)
//   JSON        Writer::field with the key (an empty optional writes null); a std::vector as an
//               array of its elements
//   key tree    std::optional: nullable (absent or null gives nothing); anything else: required
//               (or, with Absent::KeepDefault, every key optional); a std::vector from a
//               sequence, an element's error naming its index ("logs.1: ...")
//   debug       "Point { x: 1, y: none }": integers and booleans as "{}", an empty optional as
//               "none", a std::vector as "[1, 2]", anything else as "{:?}"
// Alternatives of a sum type that read as tuples have a second debug and JSON form,
// "Point(1, none)" and [1,null] (format_tuple, write_tuple, read_tuple).
// The codecs are plain inline code over member pointers: nothing is looked up at run time and
// nothing allocates beyond what the members' own codecs do.
//
// A record whose binary, key-tree and JSON forms are all its field list's says how it is read:
//   static constexpr core::fields::Forms kForms{"struct Point", core::tree::Unknown::Skip};
// and takes its binary::Codec, tree::Read and json::Write from the end of this file. A
// specialisation written for one of them (a hot path's codec) takes its place.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/binary.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"

namespace core {

// The codec of a field that names none: the one its member's type gives.
struct ByType {};

template <class S, class T, class C = ByType>
struct Field {
  using Type = T;
  using Codec = C;
  std::string_view name;
  std::string_view key;
  T S::*member;
};

template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*member) {
  return {name, name, member};
}
template <class S, class T>
constexpr Field<S, T> field(std::string_view name, std::string_view key, T S::*member) {
  return {name, key, member};
}
template <class C, class S, class T>
constexpr Field<S, T, C> field(std::string_view name, std::string_view key, T S::*member) {
  return {name, key, member};
}

// A record with a field list: a static fields() that returns a tuple of Field.
template <class S>
concept Fielded = requires { S::fields(); };

namespace fields {

namespace detail {

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kList = false;
template <class T>
inline constexpr bool kList<std::vector<T>> = true;

template <class T>
inline constexpr bool kPlain = std::is_integral_v<T>;  // booleans included

// Calls f(field) for every field of S, in order, while f returns true; false when one did not.
template <Fielded S, class F>
constexpr bool each(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) && ...); }, S::fields());
}

// Sets every field of `value` in order to get(field, i), which returns a std::expected; stops at
// the first error and returns it, leaving the later fields as they were.
template <class E, Fielded S, class Get>
std::expected<void, E> set_each(S& value, Get&& get) {
  std::optional<E> error;
  std::size_t i = 0;
  each<S>([&](const auto& field) {
    auto v = get(field, i++);
    if (!v) {
      error.emplace(std::move(v).error());
      return false;
    }
    value.*field.member = std::move(*v);
    return true;
  });
  if (error)
    return std::unexpected(std::move(*error));
  return {};
}

}  // namespace detail

template <Fielded S>
inline constexpr std::size_t kCount = std::tuple_size_v<decltype(S::fields())>;

// The keys in field order, as the key tree's Shape takes them.
template <Fielded S>
inline constexpr std::array<std::string_view, kCount<S>> kKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, kCount<S>>{field.key...}; },
    S::fields());

template <Fielded S>
void encode(binary::Writer& w, const S& value);

template <class T>
void encode_value(binary::Writer& w, const T& value) {
  if constexpr (detail::kOptional<T>)
    w.optional(value);
  else if constexpr (detail::kPlain<T>)
    w.put(value);
  else if constexpr (Fielded<T>)
    encode(w, value);
  else
    w.put(value);
}

template <Fielded S>
void encode(binary::Writer& w, const S& value) {
  detail::each<S>([&](const auto& field) {
    using Codec = typename std::remove_cvref_t<decltype(field)>::Codec;
    if constexpr (std::is_same_v<Codec, ByType>)
      encode_value(w, value.*field.member);
    else
      Codec::encode(w, value.*field.member);
    return true;
  });
}

template <Fielded S>
std::expected<S, binary::DecodeError> decode_record(binary::Reader& r);

// `name` says what was being read when the input fails.
template <class T>
std::expected<T, binary::DecodeError> decode_value(binary::Reader& r, std::string_view name) {
  if constexpr (detail::kOptional<T>)
    return r.optional<typename T::value_type>(name);
  else if constexpr (std::is_same_v<T, bool>)
    return r.boolean(name);
  else if constexpr (detail::kPlain<T>)
    return r.integer<T>(name);
  else if constexpr (Fielded<T>)
    return decode_record<T>(r);
  else
    return r.get<T>();
}

// Reads every field into `value` in order; on the first failure returns its error and leaves
// the later fields as they were.
template <Fielded S>
std::expected<void, binary::DecodeError> decode(binary::Reader& r, S& value) {
  return detail::set_each<binary::DecodeError>(value, [&](const auto& field, std::size_t) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<typename F::Codec, ByType>)
      return decode_value<typename F::Type>(r, field.name);
    else
      return F::Codec::decode(r, field.name);
  });
}

// A default-constructed S with every field read.
template <Fielded S>
std::expected<S, binary::DecodeError> decode_record(binary::Reader& r) {
  S value{};
  auto done = decode(r, value);
  if (!done)
    return std::unexpected(std::move(done).error());
  return value;
}

// A sum type (core::SumType) whose alternatives all have field lists: the variant index, then the
// held alternative's fields.
template <class T>
void encode_sum(binary::Writer& w, const T& value) {
  w.variant(static_cast<std::uint32_t>(value.index()));
  value.visit([&](const auto& alternative) { encode(w, alternative); });
}

namespace detail {

template <class T, class Alternative>
std::expected<T, binary::DecodeError> decode_as(binary::Reader& r) {
  // Read in place: no copy of the alternative once it is decoded.
  std::expected<T, binary::DecodeError> out(std::in_place, Alternative{});
  auto done = decode(r, *out->template get_if<Alternative>());
  if (!done)
    return std::unexpected(std::move(done).error());
  return out;
}

template <class T, std::size_t... I>
std::expected<T, binary::DecodeError> decode_alternative(binary::Reader& r, std::size_t index,
                                                         std::index_sequence<I...>) {
  using Decode = std::expected<T, binary::DecodeError> (*)(binary::Reader&);
  static constexpr Decode kDecode[] = {
      &decode_as<T, std::variant_alternative_t<I, typename T::Variant>>...};
  return kDecode[index](r);
}

}  // namespace detail

// The form encode_sum writes, for alternatives that are default-constructible; `what` names the
// type when the index is out of range.
template <class T>
std::expected<T, binary::DecodeError> decode_sum(binary::Reader& r, std::string_view what) {
  constexpr std::size_t kAlternatives = std::variant_size_v<typename T::Variant>;
  auto index = r.variant(what, kAlternatives);
  if (!index)
    return std::unexpected(std::move(index).error());
  return detail::decode_alternative<T>(r, *index, std::make_index_sequence<kAlternatives>{});
}

// One member's JSON: a std::vector as an array, anything else through its json::Write.
template <class T>
void write_value(json::Writer& w, const T& value) {
  if constexpr (detail::kList<T>) {
    w.begin_array();
    for (const auto& element : value)
      write_value(w, element);
    w.end_array();
  } else {
    w.value(value);
  }
}

// The fields as one JSON object, keys in field order.
template <Fielded S>
void write(json::Writer& w, const S& value) {
  w.begin_object();
  detail::each<S>([&](const auto& field) {
    w.key(field.key);
    write_value(w, value.*field.member);
    return true;
  });
  w.end_object();
}

// One member from the key tree: a std::vector from a sequence, an element's error within its
// index; anything else through its tree::Read.
template <class T>
std::expected<T, tree::Error> read_value(const tree::Node& node) {
  if constexpr (detail::kList<T>) {
    if (!node.is_sequence())
      return std::unexpected(tree::Error::invalid_type(node, "a sequence"));
    T list;
    list.reserve(node.items().size());
    for (std::size_t i = 0; i < node.items().size(); ++i) {
      auto element = read_value<typename T::value_type>(node.items()[i]);
      if (!element)
        return std::unexpected(std::move(element).error().within(std::to_string(i)));
      list.push_back(std::move(*element));
    }
    return list;
  } else {
    return tree::read<T>(node);
  }
}

// What read does with a key that the record lacks.
enum class Absent {
  ByType,       // as the field's type says (see the top of this file)
  KeepDefault,  // every key optional: the field keeps its default
};

// A default-constructed S with every field read from a record of the fields' keys; `expecting`
// names the record in errors ("struct Node").
template <Fielded S>
std::expected<S, tree::Error> read(const tree::Node& node, std::string_view expecting,
                                   tree::Unknown unknown, Absent absent = Absent::ByType) {
  auto record = tree::Record::open(node, {expecting, kKeys<S>, unknown});
  if (!record)
    return std::unexpected(std::move(record).error());
  S value{};
  auto done = detail::set_each<tree::Error>(value, [&](const auto& field, std::size_t i) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    if constexpr (detail::kList<T>) {
      const tree::Node* found = record->find(i);
      if (found == nullptr) {
        if (absent == Absent::KeepDefault)
          return std::expected<T, tree::Error>(value.*field.member);
        return std::expected<T, tree::Error>(std::unexpect, tree::Error::missing_field(field.key));
      }
      auto list = read_value<T>(*found);
      if (!list)
        return std::expected<T, tree::Error>(std::unexpect,
                                             std::move(list).error().within(field.key));
      return list;
    } else {
      if (absent == Absent::KeepDefault)
        return record->optional(i, value.*field.member);
      if constexpr (detail::kOptional<T>)
        return record->template nullable<typename T::value_type>(i);
      else
        return record->template required<T>(i);
    }
  });
  if (!done)
    return std::unexpected(std::move(done).error());
  return value;
}

// How a record with kForms is read from the key tree.
struct Forms {
  std::string_view expecting;  // names the record in errors ("struct Node")
  tree::Unknown unknown;
  Absent absent = Absent::ByType;
};

template <class S>
concept WithForms = Fielded<S> && requires {
  { S::kForms } -> std::convertible_to<const Forms&>;
};

template <class T>
fmt::format_context::iterator format_value(fmt::format_context::iterator out, const T& value) {
  if constexpr (detail::kOptional<T>) {
    if (!value)
      return fmt::format_to(out, "none");
    return format_value(out, *value);
  } else if constexpr (detail::kList<T>) {
    const char* separator = "";
    out = fmt::format_to(out, "[");
    for (const auto& element : value) {
      out = fmt::format_to(out, "{}", separator);
      out = format_value(out, element);
      separator = ", ";
    }
    return fmt::format_to(out, "]");
  } else if constexpr (detail::kPlain<T>) {
    return fmt::format_to(out, "{}", value);
  } else {
    return fmt::format_to(out, "{:?}", value);
  }
}

// "Name { a: 1, b: Term(3) }".
template <Fielded S>
fmt::format_context::iterator format(fmt::format_context::iterator out, std::string_view name,
                                     const S& value) {
  out = fmt::format_to(out, "{} {{", name);
  const char* separator = " ";
  detail::each<S>([&](const auto& field) {
    out = fmt::format_to(out, "{}{}: ", separator, field.name);
    out = format_value(out, value.*field.member);
    separator = ", ";
    return true;
  });
  return fmt::format_to(out, " }}");
}

// The form of a tuple-like alternative: "Name" when it has no fields, "Name(1, Term(3))"
// otherwise, each value as in the debug form above.
template <Fielded S>
fmt::format_context::iterator format_tuple(fmt::format_context::iterator out, std::string_view name,
                                           const S& value) {
  out = fmt::format_to(out, "{}", name);
  if constexpr (kCount<S> != 0) {
    const char* separator = "(";
    detail::each<S>([&](const auto& field) {
      out = fmt::format_to(out, "{}", separator);
      out = format_value(out, value.*field.member);
      separator = ", ";
      return true;
    });
    out = fmt::format_to(out, ")");
  }
  return out;
}

// The JSON of a tuple-like alternative: null when it has no fields, the value of its only field,
// or an array of the values.
template <Fielded S>
void write_tuple(json::Writer& w, const S& value) {
  if constexpr (kCount<S> == 0) {
    w.null();
  } else if constexpr (kCount<S> == 1) {
    write_value(w, value.*std::get<0>(S::fields()).member);
  } else {
    w.begin_array();
    detail::each<S>([&](const auto& field) {
      write_value(w, value.*field.member);
      return true;
    });
    w.end_array();
  }
}

// A tuple-like alternative from the key tree: the value of its only field, or a sequence of
// exactly its values; `expecting` names it when the sequence is wrong ("tuple variant
// ClusterLog::SetLeader").
template <Fielded S>
  requires(kCount<S> != 0)
std::expected<S, tree::Error> read_tuple(const tree::Node& node,
                                         std::string_view expecting = {}) {
  S value{};
  if constexpr (kCount<S> == 1) {
    auto& member = value.*std::get<0>(S::fields()).member;
    auto v = read_value<std::remove_cvref_t<decltype(member)>>(node);
    if (!v)
      return std::unexpected(std::move(v).error());
    member = std::move(*v);
  } else {
    auto items = tree::tuple(node, kCount<S>, expecting);
    if (!items)
      return std::unexpected(std::move(items).error());
    auto done = detail::set_each<tree::Error>(value, [&](const auto& field, std::size_t i) {
      using T = typename std::remove_cvref_t<decltype(field)>::Type;
      auto v = read_value<T>((*items)[i]);
      if (!v)
        return std::expected<T, tree::Error>(std::unexpect,
                                             std::move(v).error().within(std::to_string(i)));
      return v;
    });
    if (!done)
      return std::unexpected(std::move(done).error());
  }
  return value;
}

}  // namespace fields
}  // namespace core

namespace core {

template <fields::WithForms S>
struct binary::Codec<S> {
  static void encode(binary::Writer& w, const S& value) { fields::encode(w, value); }
  static std::expected<S, binary::DecodeError> decode(binary::Reader& r) {
    return fields::decode_record<S>(r);
  }
};

template <fields::WithForms S>
struct tree::Read<S> {
  static std::expected<S, tree::Error> from(const tree::Node& node) {
    return fields::read<S>(node, S::kForms.expecting, S::kForms.unknown, S::kForms.absent);
  }
};

template <fields::WithForms S>
struct json::Write<S> {
  static void to(json::Writer& w, const S& value) { fields::write(w, value); }
};

}  // namespace core
