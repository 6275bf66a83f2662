/*
 * Routes each HTTP API request to an answer. Each route is a plain function pointer that copies
 * the Api fields it needs into a handler coroutine. service_fn awaits that Handled and turns an
 * Error into the error's own response, while the two event streams are already-built responses
 * that ready() wraps. The same lookup, on the target reduced to its path, serves both call() and
 * takes_body(), so the listener keeps a body exactly for the route that will read it.
 */
#include "korvane/rest/service.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "korvane/rest/content.hpp"
#include "korvane/rest/service_query.hpp"

namespace korvane::rest::service {

namespace asio = boost::asio;

namespace {

// Lets routes with a finished answer return the same awaitable type as those that must wait.
asio::awaitable<base::Response> ready(base::Response response) { co_return response; }

}  // namespace

base::Response json_answer(std::string json) {
  return {200,
          {{"content-type", "application/json"}, {"access-control-allow-origin", "*"}},
          base::Body::full(std::move(json))};
}

base::Response accepted_answer() {
  return {200, {{"access-control-allow-origin", "*"}}, base::Body::full()};
}

Api::Api(std::shared_ptr<const content::StaticContent> content, ClusterCtl ctl,
         zeb::ZebConfig zeb, std::string local_conninfo, core::ring::Receiver<Event> events,
         core::ring::Receiver<RpcEvent> rpc_events, asio::any_io_executor workers)
    : content_(std::move(content)),
      ctl_(std::move(ctl)),
      zeb_(std::move(zeb)),
      local_conninfo_(std::move(local_conninfo)),
      events_(std::move(events)),
      rpc_events_(std::move(rpc_events)),
      workers_(std::move(workers)) {}

base::Response Api::cors() {
  return {200,
          {{"access-control-allow-origin", "*"},
           {"access-control-allow-headers", "*"},
           {"access-control-allow-methods", "GET,POST,PATCH,DELETE"},
           {"access-control-max-age", "3600"}},
          base::Body::full()};
}

base::Response Api::not_found() { return {404, {}, base::Body::full()}; }

asio::awaitable<base::Response> Api::service_fn(Handled handler) {
  // A handler's failure arrives as the unexpected value rather than a throw, and becomes
  // Error::response's answer.
  auto handled = co_await std::move(handler);
  if (handled)
    co_return std::move(*handled);
  co_return Error::response(std::move(handled).error());
}

std::span<const Api::Route> Api::routes() {
  using enum Route::Match;
  // Captureless lambdas convert to Route's plain function pointer, which lets the table be
  // constexpr. Each lambda passes copies of the Api fields it needs into its handler's parameters.
  static constexpr Route kRoutes[] = {
      {"GET", "/is-leader", Exact, false,
       [](const Api& api, base::Request) { return service_fn(is_leader_future(api.ctl_)); }},
      {"GET", "/map", Exact, false,
       [](const Api& api, base::Request) { return service_fn(get_map(api.ctl_)); }},
      {"GET", "/leader", Exact, false,
       [](const Api& api, base::Request) { return service_fn(get_leader(api.ctl_)); }},
      {"GET", "/info", Exact, false,
       [](const Api& api, base::Request) { return service_fn(get_cluster_info(api.ctl_)); }},
      {"GET", "/config", Exact, false,
       [](const Api& api, base::Request) { return service_fn(get_config(api.ctl_)); }},
      {"GET", "/db-config", Exact, false,
       [](const Api& api, base::Request) { return service_fn(get_db_config(api.zeb_)); }},
      {"GET", "/sql/readonly", Exact, false,
       [](const Api& api, base::Request) {
         return service_fn(get_readonly_statements(api.local_conninfo_, api.workers_));
       }},
      {"GET", "/events", Exact, false,
       [](const Api& api, base::Request) { return ready(get_events(api.events_)); }},
      {"GET", "/rpc", Exact, false,
       [](const Api& api, base::Request) { return ready(get_rpc(api.rpc_events_, api.events_)); }},
      {"POST", "/node", Exact, false,
       [](const Api& api, base::Request request) {
         return service_fn(add_node(api.ctl_, std::move(request)));
       }},
      {"POST", "/config", Exact, true,
       [](const Api& api, base::Request request) {
         return service_fn(set_config(api.ctl_, std::move(request)));
       }},
      {"POST", "/leader", Exact, false,
       [](const Api& api, base::Request request) {
         return service_fn(set_leader(api.ctl_, std::move(request)));
       }},
      {"DELETE", "/node/", Prefix, false,
       [](const Api& api, base::Request request) {
         // Prefix match: DELETE /node/7 reaches remove_node, with 7 after the prefix as its path
         // parameter, while DELETE /node has no route.
         return service_fn(remove_node(api.ctl_, std::move(request)));
       }},
      {"PATCH", "/node-down/", Prefix, false,
       [](const Api& api, base::Request request) {
         return service_fn(zeb_down(api.ctl_, std::move(request)));
       }},
      {"PATCH", "/node/", Prefix, false,
       [](const Api& api, base::Request request) {
         return service_fn(zeb_ready(api.ctl_, std::move(request)));
       }},
  };
  return kRoutes;
}

const Api::Route* Api::route(std::string_view method, std::string_view path) {
  for (const Route& route : routes()) {
    // Methods compare exactly, so a lowercase "get" finds no route.
    if (route.method != method)
      continue;
    // The first match wins. The path carries no query here, so POST /node?ip=... matches the Exact
    // "/node".
    if (route.match == Route::Exact ? path == route.path : path.starts_with(route.path))
      return &route;
  }
  return nullptr;
}

bool Api::takes_body(std::string_view method, std::string_view target) {
  // Called with the raw target before the body is read, it uses the same path reduction and table
  // as call(). So POST /config?x=1 reads its body and GET /map does not.
  const Route* found = route(method, target_path(target));
  return found != nullptr && found->reads_body;
}

// Not a coroutine: every route gets copies of what it uses, so the answer outlives this Api.
asio::awaitable<base::Response> Api::call(base::Request request) const {
  // Copied before request is moved into the route, and used for both the log line and the lookup.
  const std::string path(target_path(request.target));
  KLOG_INFO("korvane::rest::service", "{} {}", request.method, path);

  // The documents are checked before OPTIONS and the routes, so a request they answer reaches
  // neither.
  if (auto document = content_->answer(request))
    return ready(std::move(*document));
  // OPTIONS gets the cross-origin answer on any path, even one with no route.
  if (request.method == "OPTIONS")
    return ready(cors());
  if (const Route* found = route(request.method, path))
    return found->answer(*this, std::move(request));
  return ready(not_found());
}

}  // namespace korvane::rest::service
