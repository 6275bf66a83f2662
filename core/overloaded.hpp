#pragma once
// A visitor made of several lambdas: std::visit(core::Overloaded{[](A) {...}, [](B) {...}}, v).

namespace core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate bases without the guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace core
