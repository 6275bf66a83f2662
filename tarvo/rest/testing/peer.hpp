#pragma once
// A scripted HTTP/2 peer on the loopback address for the client's tests: it accepts cleartext
// HTTP/2 with prior knowledge, records every request and answers each as its script says, or never.
//
//   ScriptedPeer peer([](const Seen& r) { return Answer{410}; });
//   ... client requests to 127.0.0.1:peer.port() ...
//   EXPECT_EQ(peer.seen().size(), 2);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::rest::testing {

struct Seen {
  std::string method;
  std::string path;
  std::string authority;
  std::size_t connection;  // counted from 0 in accepting order
};

struct Answer {
  Answer(unsigned s = 200, std::string b = {}) : status(s), body(std::move(b)) {}  // NOLINT
  // An answer that never comes.
  static Answer never() {
    Answer a;
    a.silent = true;
    return a;
  }

  // The head and the first half of the body, then the stream is reset.
  static Answer cut(unsigned status, std::string body) {
    Answer a(status, std::move(body));
    a.reset_body = true;
    return a;
  }

  // The answer, then the peer closes the connection.
  static Answer then_close(unsigned status, std::string body = {}) {
    Answer a(status, std::move(body));
    a.close = true;
    return a;
  }

  unsigned status;
  std::string body;
  bool silent = false;
  bool reset_body = false;
  bool close = false;
};

class ScriptedPeer {
 public:
  // The script runs on the peer's own thread, one request at a time.
  using Script = std::function<Answer(const Seen&)>;

  // Listens on 127.0.0.1, or on ::1 with `ipv6`.
  explicit ScriptedPeer(Script script, bool ipv6 = false);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const;
  std::vector<Seen> seen() const;
  std::size_t connections() const;

  struct Impl;  // of peer.cpp alone

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers every request alike.
ScriptedPeer::Script always(Answer answer);
// Answers the requests in turn from `answers`, then every later one like the last.
ScriptedPeer::Script in_turn(std::vector<Answer> answers);

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port();

}  // namespace tarvo::rest::testing
