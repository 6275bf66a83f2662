/*
 * Checks that the program runs as the configured admin user and starts the HTTP API.
 * effective_user_name looks up the effective uid with the reentrant getpwuid_r and passes the
 * result through user_name_or_unknown, so any failed lookup becomes "unknown". require_admin_user
 * compares that name with the configured one. start_api makes the event ring, builds the listening
 * endpoint with api_endpoint, gives the ring's receiving end to the server and returns its sending
 * end.
 */
#include "korvane/init_common.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "core/binary.hpp"
#include "korvane/rest/server.hpp"

namespace korvane::init {

namespace asio = boost::asio;

std::string user_name_or_unknown(const char* name) {
  if (name == nullptr || !core::binary::is_utf8(name))
    return "unknown";
  return name;
}

std::string effective_user_name() {
  // sysconf returns -1 when the limit is indeterminate, and a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup that errors and one that finds no entry for the uid (return 0, found null) both give
  // "unknown".
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return user_name_or_unknown(nullptr);
  return user_name_or_unknown(found->pw_name);
}

std::expected<void, Error> require_admin_user(const std::string& admin_user) {
  // The comparison is exact: when the lookup failed, only an admin user configured as "unknown"
  // would pass.
  if (effective_user_name() != admin_user)
    return std::unexpected(Error::wrong_user(admin_user));
  return {};
}

asio::ip::tcp::endpoint api_endpoint(const core::IpAddress& ip, std::uint16_t port) {
  const auto bytes = ip.bytes();
  if (ip.is_v4()) {
    asio::ip::address_v4::bytes_type v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return {asio::ip::address_v4(v4), port};
  }
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return {asio::ip::address_v6(v6), port};
}

std::expected<core::ring::Sender<tarvo::cluster::events::Event>, Error> start_api(
    core::Runtime& rt, const config::Config& config,
    const tarvo::cluster::controller::ClusterCtl& ctl, std::string local_conninfo,
    core::ring::Receiver<tarvo::rpc::RpcEvent> rpc_events) {
  // `events` is the sending end returned to the run loop; `api_events`, the receiving end, goes to
  // the server.
  auto [events, api_events] = core::ring::channel<tarvo::cluster::events::Event>(kApiEventCapacity);
  auto served = rest::http_server(rt.main(), api_endpoint(config.tarvo.node.ip, config.api_port),
                                  config.zeb, ctl, std::move(local_conninfo), std::move(api_events),
                                  std::move(rpc_events), rt.workers());
  // The server's error becomes the cause of an HttpServer error.
  if (!served)
    return std::unexpected(Error::http_server(core::make_cause(std::move(served).error())));
  return std::move(events);
}

}  // namespace korvane::init
