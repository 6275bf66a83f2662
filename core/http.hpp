#pragma once
// The words that both ends of this system's HTTP speak: a header, whose texts are string
// literals kept with no copy or strings of their own, and the standard reason phrase of a status.
//
//   std::vector<core::http::Header> headers{{"content-type", "application/json"}};
//   core::http::reason_phrase(404);  // "Not Found"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core::http {

// The text of a header: a string literal, kept as a view of it with no copy, or a string of its
// own (what was received, what a route or a caller made up).
class Text {
 public:
  template <std::size_t N>
  consteval Text(const char (&literal)[N])  // NOLINT: implicit
      : text_(std::in_place_index<0>, literal, N - 1) {}
  Text(std::string owned) : text_(std::in_place_index<1>, std::move(owned)) {}  // NOLINT
  Text(std::string_view text) : Text(std::string(text)) {}                      // NOLINT

  std::string_view view() const {
    if (const auto* literal = std::get_if<0>(&text_))
      return *literal;
    return std::get<1>(text_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Text& text) {
    return out << text.view();
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// One header as sent or received. Names of received headers are lower case, as HTTP/2 wants
// them.
struct Header {
  Text name;
  Text value;
};

// The phrase that the status registry gives a status, "Not Found" for 404; nullopt for a
// number that has none (420, 530, 531 among them).
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace core::http
