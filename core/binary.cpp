/*
 * Turns bad input into typed DecodeError values. Each error carries a kind and a "what" label
 * naming the field being read, and text, description and debug render it in three forms. Reader's
 * checked reads (boolean, presence byte, variant index, length-prefixed text) call the lower-level
 * u8, u32 or count and reject out-of-range results. text takes its bytes through bytes, then
 * checks them with is_utf8.
 */
#include "core/binary.hpp"

namespace core::binary {

DecodeError DecodeError::end(std::string_view what) {
  return DecodeError(Kind::UnexpectedEnd, std::string(what));
}

DecodeError DecodeError::variant(std::string_view what, std::uint32_t index) {
  return DecodeError(Kind::BadVariant, fmt::format("{} {}", what, index));
}

std::string DecodeError::text() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return fmt::format("unexpected end of input while reading {}", what_);
    case Kind::BadVariant: return fmt::format("invalid variant index: {}", what_);
    case Kind::BadBool: return fmt::format("invalid boolean byte for {}", what_);
    case Kind::BadPresence: return fmt::format("invalid presence byte for {}", what_);
    case Kind::BadUtf8: return fmt::format("invalid UTF-8 text in {}", what_);
    case Kind::BadValue: return fmt::format("invalid value: {}", what_);
  }
  return {};
}

std::string DecodeError::description() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "DecodeError :: UnexpectedEnd";
    case Kind::BadVariant: return "DecodeError :: BadVariant";
    case Kind::BadBool: return "DecodeError :: BadBool";
    case Kind::BadPresence: return "DecodeError :: BadPresence";
    case Kind::BadUtf8: return "DecodeError :: BadUtf8";
    case Kind::BadValue: return "DecodeError :: BadValue";
  }
  return {};
}

std::string DecodeError::debug() const {
  // sizeof counts the string's terminating null, hence the minus one. A BadBool error for "flag"
  // prints as BadBool("flag").
  return fmt::format("{}({:?})", description().substr(sizeof("DecodeError :: ") - 1), what_);
}

std::expected<bool, DecodeError> Reader::boolean(std::string_view what) {
  auto byte = u8(what);
  if (!byte) return std::unexpected(byte.error());
  // Only 0 and 1 are accepted, so each boolean has exactly one encoding.
  if (*byte > 1) return std::unexpected(DecodeError(DecodeError::Kind::BadBool, std::string(what)));
  return *byte == 1;
}

std::expected<bool, DecodeError> Reader::presence(std::string_view what) {
  auto byte = u8(what);
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) {
    return std::unexpected(DecodeError(DecodeError::Kind::BadPresence, std::string(what)));
  }
  return *byte == 1;
}

std::expected<std::uint32_t, DecodeError> Reader::variant(std::string_view what,
                                                          std::uint32_t variants) {
  auto index = u32(what);
  if (!index) return std::unexpected(index.error());
  // Valid indices run from 0 to variants - 1. With variants 3, an index of 3 gives "invalid
  // variant index: <what> 3".
  if (*index >= variants) return std::unexpected(DecodeError::variant(what, *index));
  return *index;
}

std::expected<std::span<const std::uint8_t>, DecodeError> Reader::bytes(std::size_t size,
                                                                        std::string_view what) {
  // On a short input nothing is consumed and used_ is left unchanged.
  if (remaining() < size) return std::unexpected(DecodeError::end(what));
  auto out = in_.subspan(used_, size);
  used_ += size;
  return out;
}

std::expected<std::string_view, DecodeError> Reader::text(std::string_view what) {
  auto length = count(what);
  if (!length) return std::unexpected(length.error());
  // This check comes before the cast and the call to bytes, so raw below always holds a value when
  // it is dereferenced.
  if (*length > remaining()) return std::unexpected(DecodeError::end(what));
  auto raw = bytes(static_cast<std::size_t>(*length), what);
  // The view borrows the reader's input bytes without copying them.
  std::string_view view(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!is_utf8(view)) {
    return std::unexpected(DecodeError(DecodeError::Kind::BadUtf8, std::string(what)));
  }
  return view;
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    // The lead byte fixes how many continuation bytes follow and how many payload bits it carries
    // itself. Stray continuation bytes (0x80–0xBF) and bytes from 0xF8 up return false.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // end - p includes the lead byte, so a sequence needs at least extra + 1 bytes.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the 0x80 minimum for one extra byte, so it is
    // rejected as overlong.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace core::binary
