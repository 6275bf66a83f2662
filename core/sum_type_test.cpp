/*
 * Tests SumType through Shape, whose three alternatives all compare, and Task, whose move-only Run
 * does not: compile-time checks pin conversion, construction, size and equality, and the tests
 * cover access, comparison, changes in place, moving out and names.
 */
#include "core/sum_type.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "core/overloaded.hpp"

namespace {

struct ShapeAlternatives {
  struct Circle {
    int radius = 0;
    bool operator==(const Circle&) const = default;
  };
  struct Square {
    int side = 0;
    bool operator==(const Square&) const = default;
  };
  struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
  };
  using Variant = std::variant<Circle, Square, Label>;
};

class Shape : public core::SumType<Shape, ShapeAlternatives> {
 public:
  using SumType::SumType;
  // A member of the class that visits its own alternatives.
  int size() const {
    // Overloaded gives one lambda per alternative: Circle{3} gives 6, Label "north" gives 5.
    return visit(core::Overloaded{
        [](const Circle& c) { return 2 * c.radius; },
        [](const Square& s) { return s.side; },
        [](const Label& l) { return static_cast<int>(l.text.size()); },
    });
  }
};

// An alternative without a comparison, as a command with its answer channel has.
struct TaskAlternatives {
  // Holds a unique_ptr and declares no ==, so Task can be neither copied nor compared.
  struct Run {
    std::unique_ptr<int> payload;
  };
  struct Stop {};
  using Variant = std::variant<Run, Stop>;
};

class Task : public core::SumType<Task, TaskAlternatives> {
 public:
  using SumType::SumType;
};

static_assert(std::is_convertible_v<Shape::Circle, Shape>);
static_assert(std::is_convertible_v<Shape::Label, Shape>);
// No alternative can be built from an int, so the constructor's requires clause removes the
// conversion.
static_assert(!std::is_convertible_v<int, Shape>);
// SumType's only constructor takes an alternative, so there is no default state.
static_assert(!std::is_default_constructible_v<Shape>);
// The Alternatives base is empty and Shape adds no fields, so only the variant takes space.
static_assert(sizeof(Shape) == sizeof(Shape::Variant));
static_assert(std::equality_comparable<Shape>);
// Run has no ==, so the requires clause on operator== drops the comparison for Task.
static_assert(!std::equality_comparable<Task>);
static_assert(!std::is_copy_constructible_v<Task>);
static_assert(std::is_nothrow_move_constructible_v<Task>);
static_assert(std::is_same_v<Task::Variant, TaskAlternatives::Variant>);

TEST(SumType, HoldsTheAlternativeItWasBuiltFrom) {
  const Shape circle = Shape::Circle{3};
  const Shape label = Shape::Label{"north"};

  // Indices follow Variant's order: Circle 0, Square 1, Label 2.
  EXPECT_EQ(circle.index(), 0U);
  EXPECT_EQ(label.index(), 2U);
  EXPECT_TRUE(circle.is<Shape::Circle>());
  EXPECT_FALSE(circle.is<Shape::Square>());
  ASSERT_NE(circle.get_if<Shape::Circle>(), nullptr);
  EXPECT_EQ(circle.get_if<Shape::Circle>()->radius, 3);
  EXPECT_EQ(circle.get_if<Shape::Label>(), nullptr);
  EXPECT_EQ(std::get<Shape::Label>(label.variant()).text, "north");
  EXPECT_EQ(label.size(), 5);
  EXPECT_EQ(circle.size(), 6);
}

TEST(SumType, ComparesAlternativeThenContents) {
  struct Case {
    Shape a;
    Shape b;
    bool equal;
  };
  const Case cases[] = {
      {Shape::Circle{2}, Shape::Circle{2}, true},
      {Shape::Circle{2}, Shape::Circle{3}, false},
      // The same contents in another alternative are another value.
      {Shape::Circle{2}, Shape::Square{2}, false},
      {Shape::Label{"a"}, Shape::Label{"a"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.index() << " vs " << c.b.index();
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(SumType, ChangesAndMovesOutThroughItsAccessors) {
  Shape shape = Shape::Square{1};
  // The non-const get_if returns a pointer into the held alternative, so this write changes shape.
  shape.get_if<Shape::Square>()->side = 4;
  EXPECT_EQ(shape, Shape(Shape::Square{4}));
  // The lvalue visit passes the alternative by reference; the generic lambda only writes when it
  // is a Square.
  shape.visit([](auto& s) {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Shape::Square>)
      s.side = 5;
  });
  EXPECT_EQ(shape, Shape(Shape::Square{5}));
  // Assigning through variant() switches the alternative to Circle.
  shape.variant() = Shape::Circle{1};
  EXPECT_TRUE(shape.is<Shape::Circle>());

  Task task = Task::Run{std::make_unique<int>(7)};
  Task moved = std::move(task);
  // The rvalue visit moves the variant, so t is an rvalue and its payload can be moved out.
  auto payload = std::move(moved).visit([](auto&& t) -> std::unique_ptr<int> {
    if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Task::Run>)
      return std::move(t.payload);
    else
      return nullptr;
  });
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(*payload, 7);
}

}  // namespace

namespace outer::inner {
// Declared in a nested named namespace, so the names must drop every scope, outer::inner::
// included.
struct EventAlternatives {
  struct Started {};
  struct StoppedAfter {
    int seconds = 0;
  };
  using Variant = std::variant<Started, StoppedAfter>;
};
class Event : public core::SumType<Event, EventAlternatives> {
 public:
  using SumType::SumType;
};
}  // namespace outer::inner

// The names come from the compiler's spelling of the types, which differs between compilers and
// between named and unnamed namespaces.
TEST(SumType, NamesTheHeldAlternativeByItsType) {
  EXPECT_EQ(Shape(Shape::Circle{1}).alternative_name(), "Circle");
  EXPECT_EQ(Shape(Shape::Label{"x"}).alternative_name(), "Label");
  EXPECT_EQ(Shape(Shape::Square{2}).qualified_name(), "Shape :: Square");
  EXPECT_EQ(Task(Task::Stop{}).qualified_name(), "Task :: Stop");

  using outer::inner::Event;
  EXPECT_EQ(Event(Event::Started{}).alternative_name(), "Started");
  EXPECT_EQ(Event(Event::StoppedAfter{3}).qualified_name(), "Event :: StoppedAfter");
  // type_name is constexpr, so this holds at compile time: only the segment after the last "::" is
  // kept.
  static_assert(core::sum_type_detail::type_name<outer::inner::EventAlternatives>() ==
                "EventAlternatives");
}
