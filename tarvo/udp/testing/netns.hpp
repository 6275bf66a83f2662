#pragma once
// Private network namespaces for tests and benchmarks that open multicast sockets: nothing they
// send may leave the machine, and with no interface named a group follows the default route off
// it. Needs root; without it the callers skip.
//
//   TEST(Transport, Something) {
//     TARVO_REQUIRE_NETWORK_NAMESPACE();          // this thread and the threads it starts later
//     core::Runtime rt;                           // ... such as these workers
//     auto socket = create_socket(testing::loopback_group("239.1.0.1:9999"), rt.workers());
//
//   auto chosen = testing::in_fresh_namespace({"link add b0 type bridge"},
//                                             [] { return ni::find_network_interface("b0"); });
//
// Namespaces belong to threads: a thread started before isolate_network() stays where it was,
// and a socket stays in the namespace of the thread that opened it. IPv6 multicast is not carried
// by lo; IPv6 tests use a veth pair in a fresh namespace.
//
// Header-only, so that the benchmarks, which do not link the test helpers, can use it too.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo/udp/config.hpp"

extern char** environ;

namespace tarvo::udp::testing {

// Runs `ip` with `args` (split at blanks) in the calling thread's network namespace; whether it
// exited with status 0.
inline bool ip(std::string_view args) {
  std::string program = "ip";
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      program = path;
      break;
    }
  }
  std::vector<std::string> words{program};
  for (std::size_t at = 0; at < args.size();) {
    std::size_t end = args.find(' ', at);
    if (end == std::string_view::npos)
      end = args.size();
    if (end > at)
      words.emplace_back(args.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why network tests cannot run in this process; nothing once the calling thread is in the
// process's private network namespace, with lo up and multicast and 224.0.0.0/4 routed to it.
// The namespace is made by the first call, which must come before other threads run; later calls
// from other threads move them into it.
inline std::optional<std::string> isolate_network() {
  static std::mutex mutex;
  static std::optional<std::string> unavailable;
  static int namespace_fd = -1;

  std::lock_guard lock(mutex);
  if (unavailable)
    return unavailable;
  if (namespace_fd >= 0) {
    if (::setns(namespace_fd, CLONE_NEWNET) != 0)
      return std::string("cannot join the test network namespace: ") + std::strerror(errno);
    return std::nullopt;
  }

  auto fail = [](std::string why) { return unavailable = std::move(why); };
  if (::geteuid() != 0)
    return fail("network tests need root: they run in a private network namespace");
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
  if (threads != 1)
    return fail("the test network namespace must be made before other threads start");
  if (::unshare(CLONE_NEWNET) != 0)
    return fail(std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno));
  // From here on this thread is out of the machine's namespace, whatever else fails.
  if (!ip("link set lo up multicast on") || !ip("route add 224.0.0.0/4 dev lo"))
    return fail("cannot set up lo in the test network namespace");
  namespace_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (namespace_fd < 0)
    return fail(std::string("cannot open the test network namespace: ") + std::strerror(errno));
  return std::nullopt;
}

// Runs the `ip` commands of `setup` and then `fn` on a new thread in a fresh network namespace
// that holds only lo, down; returns what `fn` returns, or which step failed.
template <class F>
std::expected<std::invoke_result_t<F&>, std::string> in_fresh_namespace(
    std::initializer_list<std::string_view> setup, F fn) {
  std::optional<std::expected<std::invoke_result_t<F&>, std::string>> result;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      result =
          std::unexpected(std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno));
      return;
    }
    for (std::string_view command : setup) {
      if (!ip(command)) {
        result = std::unexpected("ip " + std::string(command) + " failed");
        return;
      }
    }
    result = fn();
  }).join();
  return std::move(*result);
}

// Socket settings for `group` ("239.1.0.1:9999") with lo carrying the membership.
inline config::SocketConfig loopback_group(std::string_view group) {
  config::SocketConfig socket;
  socket.group = *config::SocketAddress::parse(group);
  socket.interface = "lo";
  return socket;
}

}  // namespace tarvo::udp::testing

// Skips the test unless the calling thread is in the process's private network namespace.
#define TARVO_REQUIRE_NETWORK_NAMESPACE()                                         \
  do {                                                                            \
    if (auto tarvo_netns_unavailable_ = ::tarvo::udp::testing::isolate_network()) \
      GTEST_SKIP() << *tarvo_netns_unavailable_;                                  \
  } while (false)
