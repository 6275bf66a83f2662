#include "korvane/rest/service.hpp"

#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "korvane/rest/content.hpp"
#include "korvane/rest/service_query.hpp"

namespace korvane::rest::service {

namespace asio = boost::asio;

namespace {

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
  auto handled = co_await std::move(handler);
  if (handled)
    co_return std::move(*handled);
  co_return Error::response(std::move(handled).error());
}

bool Api::takes_body(std::string_view method, std::string_view target) {
  return method == "POST" && target_path(target) == "/config";
}

// Not a coroutine: every route gets copies of what it uses, so the answer outlives this Api.
asio::awaitable<base::Response> Api::call(base::Request request) const {
  const std::string path(target_path(request.target));
  KLOG_INFO("korvane::rest::service", "{} {}", request.method, path);

  if (auto document = content_->answer(request))
    return ready(std::move(*document));

  const std::string_view method = request.method;
  if (method == "OPTIONS")
    return ready(cors());
  if (method == "GET") {
    if (path == "/is-leader")
      return service_fn(is_leader_future(ctl_));
    if (path == "/map")
      return service_fn(get_map(ctl_));
    if (path == "/leader")
      return service_fn(get_leader(ctl_));
    if (path == "/info")
      return service_fn(get_cluster_info(ctl_));
    if (path == "/config")
      return service_fn(get_config(ctl_));
    if (path == "/db-config")
      return service_fn(get_db_config(zeb_));
    if (path == "/sql/readonly")
      return service_fn(get_readonly_statements(local_conninfo_, workers_));
    if (path == "/events")
      return ready(get_events(events_));
    if (path == "/rpc")
      return ready(get_rpc(rpc_events_, events_));
  } else if (method == "POST") {
    if (path == "/node")
      return service_fn(add_node(ctl_, std::move(request)));
    if (path == "/config")
      return service_fn(set_config(ctl_, std::move(request)));
    if (path == "/leader")
      return service_fn(set_leader(ctl_, std::move(request)));
  } else if (method == "DELETE") {
    if (path.starts_with("/node/"))
      return service_fn(remove_node(ctl_, std::move(request)));
  } else if (method == "PATCH") {
    if (path.starts_with("/node-down/"))
      return service_fn(zeb_down(ctl_, std::move(request)));
    if (path.starts_with("/node/"))
      return service_fn(zeb_ready(ctl_, std::move(request)));
  }
  return ready(not_found());
}

}  // namespace korvane::rest::service
