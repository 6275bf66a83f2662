#pragma once
// The HTTP API's routes: one Api answers every request of one connection.
//
//   Api api(content, ctl, zeb, conninfo, events, rpc_events, rt.workers());
//   base::Response answer = co_await api.call(std::move(request));
//
// A copy of an Api is the clone that each connection gets: it shares the documents, holds one
// more controller handle and one more reader of each ring queue (never read itself; only the
// streams' own readers are). call() never fails: a route's error becomes its error answer
// (service_error.hpp). Every call runs on the main thread's io_context; the awaitable that call()
// returns owns what it needs, so the Api may go before the answer is complete.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/ring.hpp"
#include "korvane/rest/base.hpp"
#include "korvane/rest/service_error.hpp"
#include "korvane/zeb/config.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/rpc.hpp"

namespace korvane::rest::content {
class StaticContent;
}

namespace korvane::rest::service {

using tarvo::cluster::controller::ClusterCtl;
using tarvo::cluster::events::Event;
using tarvo::rpc::RpcEvent;

// What a route handler yields: its answer, or the error that call() turns into one.
using Handled = boost::asio::awaitable<std::expected<base::Response, Error>>;

class Api {
 public:
  // `workers` runs the connection tasks of the database sessions that GET /sql/readonly opens.
  Api(std::shared_ptr<const content::StaticContent> content, ClusterCtl ctl, zeb::ZebConfig zeb,
      std::string local_conninfo, core::ring::Receiver<Event> events,
      core::ring::Receiver<RpcEvent> rpc_events, boost::asio::any_io_executor workers);

  // One route: the method (exact case), and the exact path or the prefix that a path parameter
  // follows ("/node/" for /node/{node}).
  struct Route {
    enum Match { Exact, Prefix };
    std::string_view method;
    std::string_view path;
    Match match;
    // Whether the route reads the request's body (POST /config alone); the server drops any
    // other body unread.
    bool reads_body;
    boost::asio::awaitable<base::Response> (*answer)(const Api& api, base::Request request);
  };

  // Logs "{method} {path}" at info level, offers the request to the documents, answers OPTIONS
  // on any path with cors(), then the first route of routes() that matches, else 404.
  boost::asio::awaitable<base::Response> call(base::Request request) const;

  // Every route but OPTIONS, in the order they are tried.
  static std::span<const Route> routes();

  // Whether the route of a request reads its body.
  static bool takes_body(std::string_view method, std::string_view target);

 private:
  // 200 with the four cross-origin headers, for OPTIONS on any path.
  static base::Response cors();
  // 404, no header, empty body.
  static base::Response not_found();
  // Passes the handler's answer on, or answers its error.
  static boost::asio::awaitable<base::Response> service_fn(Handled handler);
  // The route of a method and path, or none.
  static const Route* route(std::string_view method, std::string_view path);

  // Reads (service_read.cpp).
  static Handled is_leader_future(ClusterCtl ctl);
  static Handled get_map(ClusterCtl ctl);
  static Handled get_leader(ClusterCtl ctl);
  static Handled get_cluster_info(ClusterCtl ctl);
  static Handled get_config(ClusterCtl ctl);
  static Handled get_db_config(zeb::ZebConfig zeb);

  // Writes (service_write.cpp); they answer once the change is applied on this node.
  static Handled add_node(ClusterCtl ctl, base::Request request);
  static Handled set_config(ClusterCtl ctl, base::Request request);
  static Handled set_leader(ClusterCtl ctl, base::Request request);
  static Handled remove_node(ClusterCtl ctl, base::Request request);
  static Handled zeb_ready(ClusterCtl ctl, base::Request request);
  static Handled zeb_down(ClusterCtl ctl, base::Request request);
  // The answer to a write that the cluster task refused.
  static Handled refused_write(ClusterCtl ctl, tarvo::cluster::internal::Error error);

  // Event streams (service_streams.cpp): answered at once, frames made as the client reads.
  static base::Response get_events(core::ring::Receiver<Event> events);
  static base::Response get_rpc(core::ring::Receiver<RpcEvent> rpc_events,
                                core::ring::Receiver<Event> events);

  // The hashes of the statements that wrote nothing (service_readonly.cpp).
  static Handled get_readonly_statements(std::string conninfo,
                                         boost::asio::any_io_executor workers);

  std::shared_ptr<const content::StaticContent> content_;
  ClusterCtl ctl_;
  zeb::ZebConfig zeb_;
  std::string local_conninfo_;
  core::ring::Receiver<Event> events_;
  core::ring::Receiver<RpcEvent> rpc_events_;
  boost::asio::any_io_executor workers_;
};

// The success answers that every route shares; each carries access-control-allow-origin "*".
base::Response json_answer(std::string json);
base::Response accepted_answer();

}  // namespace korvane::rest::service
