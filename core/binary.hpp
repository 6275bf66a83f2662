#pragma once
// The compact binary encoding of every datagram: fixed-width little-endian integers, 1-byte
// booleans and presence marks, 4-byte variant indexes, 8-byte counts and text lengths. No names,
// versions, checksums or padding.
//
// A type T takes part by specialising core::binary::Codec<T>:
//   static void encode(Writer&, const T&);
//   static std::expected<T, DecodeError> decode(Reader&);

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace core::binary {

// Why a value could not be read.
class DecodeError final : public core::Error {
 public:
  enum class Kind { UnexpectedEnd, BadVariant, BadBool, BadPresence, BadUtf8, BadValue };

  DecodeError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  static DecodeError end(std::string_view what);
  static DecodeError variant(std::string_view what, std::uint32_t index);

  Kind kind() const { return kind_; }
  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string what_;
};

// The buffer of a Writer was too small for what was written into it.
class BufferFull final : public core::Error {
 public:
  std::string text() const override { return "buffer is too small for the encoded value"; }
  std::string description() const override { return "BufferFull"; }
  std::string debug() const override { return "BufferFull"; }
};

template <class T>
struct Codec;

// Writes into a fixed span; never allocates. A write that does not fit marks the writer as full
// and every later write is ignored, so callers check once, at finish().
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  template <class T>
    requires std::is_integral_v<T>
  void integer(T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    bytes(&u, sizeof u);
  }
  void u8(std::uint8_t v) { integer(v); }
  void u16(std::uint16_t v) { integer(v); }
  void u32(std::uint32_t v) { integer(v); }
  void u64(std::uint64_t v) { integer(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void variant(std::uint32_t index) { u32(index); }
  void count(std::uint64_t n) { u64(n); }
  void text(std::string_view s) {
    count(s.size());
    bytes(s.data(), s.size());
  }
  void bytes(const void* data, std::size_t size) {
    if (full_ || out_.size() - used_ < size) {
      full_ = true;
      return;
    }
    if (size != 0) std::memcpy(out_.data() + used_, data, size);
    used_ += size;
  }

  template <class T>
  void put(const T& value) {
    Codec<T>::encode(*this, value);
  }
  // The presence mark, then the value when present.
  template <class T>
  void optional(const std::optional<T>& value) {
    u8(value ? 1 : 0);
    if (value) put(*value);
  }

  bool full() const { return full_; }
  std::size_t size() const { return used_; }
  // The number of bytes written, or BufferFull when something did not fit.
  std::expected<std::size_t, BufferFull> finish() const {
    if (full_) return std::unexpected(BufferFull{});
    return used_;
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t used_ = 0;
  bool full_ = false;
};

// Reads from a span; every read fails when the input ends inside the value.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // The most elements a reader reserves room for ahead of reading them: a count is never trusted.
  static constexpr std::size_t kMaxReserve = 64;

  template <class T>
    requires std::is_integral_v<T>
  std::expected<T, DecodeError> integer(std::string_view what) {
    using U = std::make_unsigned_t<T>;
    U u;
    if (remaining() < sizeof u) return std::unexpected(DecodeError::end(what));
    std::memcpy(&u, in_.data() + used_, sizeof u);
    used_ += sizeof u;
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    return static_cast<T>(u);
  }
  std::expected<std::uint8_t, DecodeError> u8(std::string_view what = "u8") {
    return integer<std::uint8_t>(what);
  }
  std::expected<std::uint16_t, DecodeError> u16(std::string_view what = "u16") {
    return integer<std::uint16_t>(what);
  }
  std::expected<std::uint32_t, DecodeError> u32(std::string_view what = "u32") {
    return integer<std::uint32_t>(what);
  }
  std::expected<std::uint64_t, DecodeError> u64(std::string_view what = "u64") {
    return integer<std::uint64_t>(what);
  }
  std::expected<bool, DecodeError> boolean(std::string_view what = "bool");
  // A 4-byte variant index, refused when it is not below `variants`.
  std::expected<std::uint32_t, DecodeError> variant(std::string_view what, std::uint32_t variants);
  // A presence mark: true when a value follows.
  std::expected<bool, DecodeError> presence(std::string_view what = "option");
  std::expected<std::uint64_t, DecodeError> count(std::string_view what = "length") {
    return u64(what);
  }
  // A length-prefixed UTF-8 text; the view points into the input.
  std::expected<std::string_view, DecodeError> text(std::string_view what = "string");
  std::expected<std::span<const std::uint8_t>, DecodeError> bytes(std::size_t size,
                                                                  std::string_view what);

  template <class T>
  std::expected<T, DecodeError> get() {
    return Codec<T>::decode(*this);
  }
  template <class T>
  std::expected<std::optional<T>, DecodeError> optional(std::string_view what = "option") {
    auto present = presence(what);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<T>{};
    auto value = get<T>();
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  std::size_t position() const { return used_; }
  std::size_t remaining() const { return in_.size() - used_; }
  std::span<const std::uint8_t> rest() const { return in_.subspan(used_); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t used_ = 0;
};

bool is_utf8(std::string_view text);

template <class T>
  requires std::is_integral_v<T>
struct Codec<T> {
  static void encode(Writer& w, T v) { w.integer(v); }
  static std::expected<T, DecodeError> decode(Reader& r) { return r.integer<T>("integer"); }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static std::expected<bool, DecodeError> decode(Reader& r) { return r.boolean(); }
};

// Encodes a value into a fresh byte string; for tests and tools, not for hot paths.
template <class T>
std::string encode_to_string(const T& value, std::size_t capacity = 65536) {
  std::string out(capacity, '\0');
  Writer w(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  w.put(value);
  out.resize(w.full() ? 0 : w.size());
  return out;
}

template <class T>
std::expected<T, DecodeError> decode_from(std::string_view bytes) {
  Reader r(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return r.get<T>();
}

}  // namespace core::binary
