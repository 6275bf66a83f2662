#pragma once
// The bounds of every connection of the API port, in one place. Nothing bounds a request whose
// handler is busy or a response being streamed: an event stream stays open as long as its client
// reads it.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace korvane::rest {

struct Limits {
  // From the first byte of a request (or of the HTTP/2 preface) until its head and body are read.
  std::chrono::milliseconds request_read = std::chrono::seconds(30);
  // Before the first byte of a connection, between two HTTP/1.1 requests, and on an HTTP/2
  // connection without open streams.
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // Of an HTTP/1.1 request head; of an HTTP/2 header list (names and values plus 32 per field).
  std::size_t header_bytes = 16 * 1024;
  // Of a request body, which is read whole before the handler sees the request.
  std::size_t body_bytes = 1024 * 1024;
  // Whether the handler of a request (its method and its target in origin form) reads the body.
  // Any other body is read and dropped as it comes, within body_bytes all the same.
  bool (*keeps_body)(std::string_view method, std::string_view target) =
      [](std::string_view, std::string_view) { return true; };
};

}  // namespace korvane::rest
