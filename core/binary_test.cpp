/*
 * Pins the encoding down byte by byte: the writer's layout and its sticky full state, the reader's
 * failures at end of input, its refusal of bad marks, variant indexes and lengths, and UTF-8
 * validation. Each test builds its own Writer or Reader over a local buffer, so tests share no
 * state.
 */
#include "core/binary.hpp"

#include <gtest/gtest.h>

namespace core::binary {
namespace {

// The span points into `s`, so the string must outlive any Reader built on it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Expected size: 2 (u16) + 4 (u32) + 8 (u64) + 1 (bool) + 8 (text count) + 2 (text bytes) = 25.
TEST(BinaryWriter, LittleEndianFixedWidth) {
  std::uint8_t buf[32];
  Writer w(buf);
  w.u16(0x0102);
  w.u32(3);
  w.u64(0x0807060504030201);
  w.boolean(true);
  w.text("ab");
  auto n = w.finish();
  ASSERT_TRUE(n);
  const std::uint8_t expect[] = {0x02, 0x01, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  ASSERT_EQ(*n, sizeof expect);
  EXPECT_EQ(0, std::memcmp(buf, expect, sizeof expect));
}

// After the u32, 1 of 5 bytes is left, so the 2-byte write marks the writer full and size stays at
// 4.
TEST(BinaryWriter, FailsWhenFullAndStaysFull) {
  std::uint8_t buf[5];
  Writer w(buf);
  w.u32(1);
  w.u16(2);  // does not fit
  w.u8(3);   // would fit, but the writer is already full
  EXPECT_TRUE(w.full());
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(w.size(), 4u);
}

// Three bytes: a u32 fails at once; one u16 reads 0x0201 little-endian, leaving one byte, too few
// for another.
TEST(BinaryReader, FailsAtEndOfInput) {
  std::string in("\x01\x02\x03", 3);
  Reader r(bytes(in));
  EXPECT_FALSE(r.u32());
  Reader r2(bytes(in));
  EXPECT_EQ(*r2.u16(), 0x0201);
  EXPECT_FALSE(r2.u16());
}

// An index must be below the variant count: 6 is refused with 6 variants and accepted with 7.
TEST(BinaryReader, RefusesBadMarksAndVariants) {
  std::string two("\x02", 1);
  EXPECT_EQ(Reader(bytes(two)).boolean().error().kind(), DecodeError::Kind::BadBool);
  EXPECT_EQ(Reader(bytes(two)).presence().error().kind(), DecodeError::Kind::BadPresence);
  std::string index("\x06\x00\x00\x00", 4);
  EXPECT_EQ(Reader(bytes(index)).variant("Rpc", 6).error().kind(), DecodeError::Kind::BadVariant);
  EXPECT_EQ(*Reader(bytes(index)).variant("Rpc", 7), 6u);
}

// The first length prefix exceeds the bytes left, so text() stops before reserving or copying; the
// second passes the length check and fails only on content.
TEST(BinaryReader, TextLengthIsNotTrusted) {
  std::string huge("\xff\xff\xff\xff\xff\xff\xff\x7f" "abc", 11);
  EXPECT_EQ(Reader(bytes(huge)).text().error().kind(), DecodeError::Kind::UnexpectedEnd);
  std::string bad("\x02\0\0\0\0\0\0\0\xc3\x28", 10);
  EXPECT_EQ(Reader(bytes(bad)).text().error().kind(), DecodeError::Kind::BadUtf8);
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},          {"\xc3\xa9", true},          {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},             {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace core::binary
