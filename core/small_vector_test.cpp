/*
 * Exercises SmallVector with heap-backed strings: growth from inline storage, copies and moves,
 * pushing its own element while growing, move-only elements, and insert and erase in the middle.
 */
#include "core/small_vector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace core {
namespace {

// Strings long enough to live on the heap, so that a lost or doubled element shows under ASan.
std::string text(int i) {
  return std::string(40, 'a') + std::to_string(i);
}

template <std::size_t N>
SmallVector<std::string, N> filled(int count) {
  SmallVector<std::string, N> v;
  for (int i = 0; i < count; ++i)
    v.push_back(text(i));
  return v;
}

template <std::size_t N>
void expect_filled(const SmallVector<std::string, N>& v, int count) {
  ASSERT_EQ(v.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(v[i], text(i));
}

TEST(SmallVectorTest, KeepsItsFirstElementsInlineAndGrowsBeyondThem) {
  // Four elements fill inline capacity 4; the fifth doubles capacity to 8 on the heap.
  auto v = filled<4>(4);
  EXPECT_TRUE(v.is_inline());
  v.push_back(text(4));
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), 8u);
  expect_filled(v, 5);

  // Cleared, it keeps its storage.
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 8u);
}

TEST(SmallVectorTest, MovesAndCopiesInlineAndHeapElements) {
  // 3 stays inline; 9 grows past capacity 4 to the heap (4, 8, 16), so both move paths run.
  for (int count : {3, 9}) {
    auto source = filled<4>(count);
    auto copy = source;
    expect_filled(copy, count);

    auto moved = std::move(source);
    expect_filled(moved, count);
    EXPECT_TRUE(source.empty());  // NOLINT: the moved-from state is specified
    EXPECT_TRUE(source.is_inline());

    // Starts on the heap with 6 elements, so move assignment must free that buffer before taking
    // the source.
    SmallVector<std::string, 4> assigned = filled<4>(6);
    assigned = std::move(moved);
    expect_filled(assigned, count);
    assigned = copy;
    expect_filled(assigned, count);
    EXPECT_TRUE(assigned == copy);
  }
}

TEST(SmallVectorTest, PushingOneOfItsOwnElementsWhileGrowingKeepsItValid) {
  auto v = filled<2>(2);
  // The vector is full, so this grows while v[0] still lives in the old buffer; the new element is
  // built first.
  v.push_back(v[0]);
  v.emplace_back(v[1]);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2], text(0));
  EXPECT_EQ(v[3], text(1));
}

TEST(SmallVectorTest, HoldsMoveOnlyElements) {
  SmallVector<std::unique_ptr<int>, 1> v;
  v.push_back(std::make_unique<int>(1));
  v.emplace_back(std::make_unique<int>(2));
  EXPECT_EQ(*v.front(), 1);
  EXPECT_EQ(*v.back(), 2);
}

TEST(SmallVectorTest, InsertsAndErasesInTheMiddleInlineAndOnTheHeap) {
  for (int count : {3, 4}) {  // the insert fills the inline storage, or moves to the heap
    auto v = filled<4>(count);
    // insert appends then rotates: [t0,t1,t2] becomes [t0,t1,t2,t9], then [t0,t9,t1,t2].
    auto at = v.insert(v.begin() + 1, text(9));
    EXPECT_EQ(*at, text(9));
    ASSERT_EQ(v.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(v[0], text(0));
    EXPECT_EQ(v[2], text(1));
    EXPECT_EQ(v.back(), text(count - 1));

    at = v.erase(v.begin() + 1);
    EXPECT_EQ(*at, text(1));
    expect_filled(v, count);
    v.erase(v.end() - 1);
    expect_filled(v, count - 1);
  }
}

}  // namespace
}  // namespace core
