#pragma once
// The base of a tagged union: a class whose value is exactly one of several alternatives, such as
// a message with its kinds or an error with its variants.
//
//   struct ShapeAlternatives {
//     struct Circle { double radius; bool operator==(const Circle&) const = default; };
//     struct Square { double side; bool operator==(const Square&) const = default; };
//     using Variant = std::variant<Circle, Square>;
//   };
//   class Shape : public core::SumType<Shape, ShapeAlternatives> {
//    public:
//     using SumType::SumType;
//     double area() const;
//   };
//
// The alternatives live in a struct of their own because a base cannot name the types that its
// derived class declares; the class inherits them, so callers still write Shape::Circle. Every
// alternative converts implicitly to the class. Two values compare equal when they hold the same
// alternative with equal contents; the comparison exists only when every alternative has one.
//
// The name of an alternative is its type's own name ("Circle"): it gives the debug forms and the
// error descriptions ("Shape :: Circle") without a table beside the Variant to keep in step.

#include <concepts>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

namespace sum_type_detail {

template <class V>
inline constexpr bool kEqualityComparable = false;
template <class... T>
inline constexpr bool kEqualityComparable<std::variant<T...>> =
    (std::equality_comparable<T> && ...);

// The unqualified name of a class that is no template, as the compiler spells it in the signature
// of a function template instantiated for it ("... [with T = a::B::C; ...]" or "... [T = a::B::C]").
template <class T>
constexpr std::string_view type_name() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::size_t start = signature.find("T = ") + 4;
  constexpr std::string_view qualified =
      signature.substr(start, signature.find_first_of(";]", start) - start);
  constexpr std::size_t scope = qualified.rfind("::");
  return scope == std::string_view::npos ? qualified : qualified.substr(scope + 2);
}

template <class V>
struct Names;
template <class... T>
struct Names<std::variant<T...>> {
  static constexpr std::array<std::string_view, sizeof...(T)> kAll{type_name<T>()...};
};

}  // namespace sum_type_detail

template <class Derived, class Alternatives>
class SumType : public Alternatives {
 public:
  using Variant = typename Alternatives::Variant;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_base_of_v<SumType, std::remove_cvref_t<V>>)
  constexpr SumType(V&& v)  // NOLINT: implicit by design
      : variant_(std::forward<V>(v)) {}

  const Variant& variant() const { return variant_; }
  Variant& variant() { return variant_; }
  // The position of the held alternative in Variant.
  std::size_t index() const { return variant_.index(); }

  // The held alternative's name.
  std::string_view alternative_name() const {
    return sum_type_detail::Names<Variant>::kAll[variant_.index()];
  }
  // "Derived :: Alternative", the description of an error that is a sum type.
  std::string qualified_name() const {
    std::string out(sum_type_detail::type_name<Derived>());
    out += " :: ";
    out += alternative_name();
    return out;
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&variant_);
  }

  template <class F>
  decltype(auto) visit(F&& f) const& {
    return std::visit(std::forward<F>(f), variant_);
  }
  template <class F>
  decltype(auto) visit(F&& f) & {
    return std::visit(std::forward<F>(f), variant_);
  }
  template <class F>
  decltype(auto) visit(F&& f) && {
    return std::visit(std::forward<F>(f), std::move(variant_));
  }

  friend bool operator==(const Derived& a, const Derived& b)
    requires sum_type_detail::kEqualityComparable<Variant>
  {
    return a.variant() == b.variant();
  }

 protected:
  // Derived classes read it directly in their forms and error texts.
  Variant variant_;
};

}  // namespace core
