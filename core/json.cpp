/*
 * Parses JSON text into a tree::Node and writes compact JSON text. parse drives a RapidJSON reader
 * over the bytes, and the reader calls Builder once per value, key and container edge. Builder
 * keeps a stack of pointers to the open containers and attaches each value to the innermost one,
 * or makes it the root. Builder refuses strings that decode to no UTF-8, and nesting past
 * kMaxDepth, by returning false; parse turns those flags into their own messages before it looks
 * at the reader's result. Writer appends tokens to the caller's string and tracks, per open
 * container, whether a comma is due.
 */
#include "core/json.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/binary.hpp"

namespace core::json {
namespace {

using tree::Node;

// Builds the tree from the reader's events.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(Node::null()); }
  // Booleans keep their JSON spelling as text, marked with the Boolean style.
  bool Bool(bool b) { return add(Node::scalar(b ? "true" : "false", Node::Style::Boolean)); }
  // With kParseNumbersAsStringsFlag the reader hands every number here as its source characters,
  // so "1.50" stays "1.50" and no digits are lost; the unnamed flag is ignored because the
  // characters are copied into the node at once.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return add(Node::scalar(std::string(s, n), Node::Style::Number));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!utf8(s, n))
      return false;
    return add(Node::scalar(std::string(s, n), Node::Style::Text));
  }
  bool StartObject() { return open(Node::mapping()); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!utf8(s, n))
      return false;
    // The key waits here until its value arrives; place then moves it into the mapping's member
    // list.
    key_ = std::string(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Node::sequence()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Node take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  bool bad_surrogate() const { return bad_surrogate_; }

 private:
  // The reader validates the text's bytes but decodes a "\u" escape of a lone low surrogate
  // into bytes that are no UTF-8.
  bool utf8(const char* s, rapidjson::SizeType n) {
    // The flag is set before false is returned so that parse can report the surrogate error
    // instead of the reader's generic termination error.
    bad_surrogate_ = !binary::is_utf8(std::string_view(s, n));
    return !bad_surrogate_;
  }
  // Adds a value to the open container, or makes it the root. Returns where it now lives.
  Node* place(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.is_mapping()) {
      // Each repeated key becomes a member of its own, in input order; key_ is moved out here.
      parent.members().emplace_back(std::move(key_), std::move(node));
      return &parent.members().back().second;
    }
    parent.items().push_back(std::move(node));
    return &parent.items().back();
  }
  bool add(Node node) {
    place(std::move(node));
    return true;
  }
  bool open(Node node) {
    // With 128 containers already open the next opening bracket is refused, so 128 levels of
    // nesting pass and 200 do not.
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // Children are appended only to the innermost open container, so the pointers to the outer
    // ones stay valid.
    open_.push_back(place(std::move(node)));
    return true;
  }
  bool close() {
    // The reader reports an end only after its matching start, so there is always an open
    // container to remove.
    open_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> open_;
  std::string key_;
  bool too_deep_ = false;
  bool bad_surrogate_ = false;
};

}  // namespace

std::string SyntaxError::text() const { return fmt::format("{} at offset {}", message_, offset_); }

std::string SyntaxError::debug() const {
  // {:?} quotes and escapes the message; the doubled braces are literal ones.
  return fmt::format("Syntax {{ message: {:?}, offset: {} }}", message_, offset_);
}

std::expected<tree::Node, SyntaxError> parse(std::string_view text) {
  // Encoding validation refuses invalid UTF-8 in the input bytes, and iterative parsing keeps the
  // reader's own depth off the call stack, so only Builder limits nesting.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  Builder builder;
  auto result = reader.Parse<kFlags>(stream, builder);
  // A handler that returns false makes the reader stop with a generic termination error; the
  // Builder's flags are checked first so that the message names the real cause.
  if (builder.too_deep()) {
    return std::unexpected(SyntaxError("nesting is too deep", result.Offset()));
  }
  if (builder.bad_surrogate()) {
    return std::unexpected(SyntaxError(
        rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid),
        result.Offset()));
  }
  if (result.IsError()) {
    return std::unexpected(SyntaxError(rapidjson::GetParseError_En(result.Code()), result.Offset()));
  }
  // The reader takes a zero byte for the end of the text; whatever follows one is refused as
  // any other text after the value.
  if (stream.Tell() != text.size()) {
    // Example: for the ten bytes {}, zero byte, {"a":1} the reader stops after {} and takes the
    // zero byte for the end, so Tell() is 2 and the text is refused at offset 2.
    return std::unexpected(SyntaxError(
        rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), stream.Tell()));
  }
  return builder.take();
}

void Writer::separate() {
  // A value right after a key belongs to that key: it gets no comma, and the container's first
  // flag was already cleared when the key went through here.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Top-level values get no comma.
  if (first_.empty()) return;
  // Example: for ["a",{},[]] begin_array pushes true; "a" flips it to false without a comma; {}
  // and [] then each find false and get a comma before their bracket.
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}

void Writer::key(std::string_view k) {
  // Keys pass through string() and so through separate(), which puts the comma between members;
  // after_key_ then keeps the value from adding another.
  string(k);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  out_ += '"';
  for (char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

}  // namespace core::json
