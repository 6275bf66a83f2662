// Writes the seed corpora of the fuzz targets, one folder per target under the given folder,
// from the values and texts that the unit tests use: fuzz_seeds fuzz/corpus

#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/binary.hpp"
#include "core/json.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/rpc.hpp"

namespace {

using namespace tarvo;
using logs::ClusterLog;
using rpc::Rpc;
using rpc::SystemMessage;
namespace fs = std::filesystem;
using namespace std::literals;

// Each seed is written to its own file in one folder per target, and files are named in the order
// they are added. The counter starts at zero for every Corpus, so a second Corpus on the same name
// writes over the first one's files.
class Corpus {
 public:
  Corpus(const fs::path& root, std::string_view name) : dir_(root / name) {
    // The folder and any missing parents are created. A folder that already exists is kept as it
    // is.
    fs::create_directories(dir_);
  }
  void add(std::string_view bytes) {
    char name[32];
    // The number is padded to three digits, so the fifth seed is seed-004. Past 999 the name just
    // grows (seed-1000), which still fits the 32-byte buffer.
    std::snprintf(name, sizeof name, "seed-%03zu", next_++);
    // The file is opened in binary mode so that zero bytes and CRLF pairs reach the file
    // unchanged. The stream is a temporary, so the file is closed at the end of the statement.
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(),
                                                      static_cast<std::streamsize>(bytes.size()));
  }
  // The selector byte of the targets that read several forms, then the bytes.
  void add(char selector, std::string_view bytes) { add(std::string(1, selector) + std::string(bytes)); }

 private:
  fs::path dir_;
  std::size_t next_ = 0;
};

// A default configuration with only the heartbeat changed, so its JSON form carries "200ms" for
// the duration reader.
state::config::Config fast_heartbeat() {
  state::config::Config config;
  config.heartbeat_interval = core::Duration::millis(200);
  return config;
}

// The address is 10.0.0.<id>. Only the ZEB role gets database and API ports. The node info always
// reports commit index 7 and node 1 as leader.
NodeAddress member(std::uint8_t id, NodeRole role) {
  NodeAddress a{.id = NodeId{id}, .ip = core::IpAddress({10, 0, 0, id}), .role = role};
  if (role == NodeRole::ZEB) {
    a.db_port = 5432;
    a.api_port = 3000;
  }
  a.info = Node{.id = NodeId{id}, .commit_index = LogIndex{7}, .leader = NodeId{1}};
  return a;
}

// This is the same layout the route harness is given: node 1 is the ZEB leader and node 2 is an
// XEL.
cluster_map::ClusterMap two_node_map() {
  cluster_map::ClusterMap map{.leader = NodeId{1}, .nodes = {}};
  map.nodes[NodeId{1}] = member(1, NodeRole::ZEB);
  map.nodes[NodeId{2}] = member(2, NodeRole::XEL);
  return map;
}

// Eight log payloads; the two AddNode entries cover an IPv4 and an IPv6 address.
std::vector<ClusterLog> payloads() {
  return {
      ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, core::IpAddress({10, 0, 0, 3})},
      ClusterLog::AddNode{NodeId{4}, NodeRole::XEL, *core::IpAddress::parse("fd00::4")},
      ClusterLog::ZebReady{NodeId{3}, 5432, 3000},
      ClusterLog::ZebDown{NodeId{3}},
      ClusterLog::RemoveNode{NodeId{5}},
      ClusterLog::UpdateConfiguration{fast_heartbeat()},
      ClusterLog::SetLeader{NodeId{2}, Term{7}},
      ClusterLog::LeaderReady{NodeId{1}},
  };
}

// Writes value little-endian in width bytes, dropping the higher bytes. For example, le(1, 8)
// gives 0x01 followed by seven zero bytes.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i)
    out += static_cast<char>(value >> (8 * i) & 0xff);
  return out;
}

void datagrams(const fs::path& root) {
  Corpus c(root, "datagram");
  const Node status{.id = NodeId{1},
                    .commit_index = LogIndex{7},
                    .applied_index = LogIndex{7},
                    .minimum_index = LogIndex{1},
                    .leader = NodeId{1},
                    .missing = NodeSet{NodeId{4}},
                    .missing_zeb = NodeSet{NodeId{3}, NodeId{5}}};
  // The node status is encoded once and put in front of every Rpc seed below.
  const std::string header = core::binary::encode_to_string(status);
  std::vector<Rpc> rpcs = {
      Rpc::Heartbeat{Term{3}},
      Rpc::PreVote{Term{3}},
      Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}},
      Rpc::PreVoteReply{Term{4}, true},
      Rpc::LeaderVote{Term{4}, NodeId{0x0102'0304}},
  };
  // The index lives in the loop's own initializer, so the eight payloads get log indexes 4 through
  // 11 in list order.
  for (std::uint64_t i = 0; const ClusterLog& payload : payloads())
    rpcs.push_back(Rpc::AppendEntry{Term{7}, rpc::AppendEntry{LogIndex{4 + i++}, Term{6}, Term{7}, payload}});
  for (const Rpc& rpc : rpcs)
    c.add(header + core::binary::encode_to_string(rpc));
  c.add(core::binary::encode_to_string(SystemMessage(SystemMessage::Hello{})));
  const auto map = two_node_map();
  // The system messages go out without the status header, unlike the Rpc seeds.
  c.add(core::binary::encode_to_string(SystemMessage(SystemMessage::Map{map.leader, map.nodes})));
  // Refused ones: a bad variant, a bad boolean, a short Rpc, a huge member count.
  c.add(header + std::string("\x06\0\0\0\x03\0\0\0"sv));
  c.add(header + std::string("\x04\0\0\0\x03\0\0\0\xff"sv));
  // The last field is ~0 >> 8, which is 2^56 - 1.
  c.add(std::string("\x01\0\0\0"sv) + le(1, 8) + le(~std::uint64_t{0} >> 8, 8));
}

template <class T>
void json(Corpus& c, char selector, const T& value) {
  // The selector byte comes first, then the value's JSON, matching the records target's layout.
  c.add(selector, core::json::to_string(value));
}

// The selectors follow the records target's switch: 0 is a ClusterLog, 1 a Log, up to 9 a NewNode.
// Each payload is seeded both alone and wrapped in a Log.
void records(const fs::path& root) {
  Corpus c(root, "records");
  for (const ClusterLog& payload : payloads()) {
    json(c, 0, payload);
    json(c, 1, logs::Log{LogIndex{4}, Term{1}, Term{1}, payload});
  }
  // Hand-written texts stand beside the generated ones, so that forms the writer never produces
  // are also seeded.
  for (std::string_view text : {R"({"AN":[3,5432,3000]})", R"({"AL":[3,{"zeb":null},"::1"]})",
                                R"({"UC":{"heartbeat-interval":"200ms"}})", R"({"RN":5,"LR":5})"})
    c.add(0, text);
  c.add(1, R"([4,1,1,{"LR":1}])");
  const auto map = two_node_map();
  json(c, 2, map.nodes.at(NodeId{1}).info);
  // A node status written by hand rather than generated, with an extra "x" member that the writer
  // never produces.
  c.add(2, R"({"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[],"mdb":[3],"x":0})");
  json(c, 3, map.nodes.at(NodeId{1}));
  json(c, 3, map.nodes.at(NodeId{2}));
  c.add(4, R"("zeb")");
  c.add(4, R"({"zeb":null})");
  c.add(5, "[3,1,2,3]");
  json(c, 6, map);
  c.add(6, R"([1,{}])");
  json(c, 7, fast_heartbeat());
  json(c, 8, cluster::commands::ClusterInfo{Term{2}, LogIndex{4}, {}, fast_heartbeat()});
  json(c, 9, cluster::commands::NewNode{NodeId{3}, Term{2}, LogIndex{4}, {}, map, {}});
}

// In the tree target an even selector reads JSON and an odd one reads YAML.
void trees(const fs::path& root) {
  Corpus c(root, "tree");
  const auto map = two_node_map();
  c.add(0, core::json::to_string(map));
  // The key "a" is repeated on purpose, because the tree keeps repeated members in order.
  c.add(0, R"({"a":1,"a":[true,null,-0.5e3,"\u00e9"]})");
  c.add(1, "zeb:\n  port: 6432\n  replica-pwd: \"pw\"\nip: \"fe80::1\"\n");
  c.add(1, "a: &x [1, 2]\nb: *x\nc: !!str 5\nd: ~\ne: |\n  block\n");
}

void durations(const fs::path& root) {
  Corpus c(root, "duration");
  // The list ends with an empty text, so a reader failing on no input is seeded too.
  for (std::string_view text : {"5s", "5 s", "5000ms", "  1m 30s ", "1h30min", "2 weeks", "1M",
                                "1y", "1d 1hr 1secs", "999999999ns 1ns", "3usec 4nsec 5millis", ""})
    c.add(text);
}

void log_filters(const fs::path& root) {
  Corpus c(root, "log_filter");
  // In the first and fifth texts, the part after the line feed is the message the filter is
  // checked against.
  for (std::string_view text :
       {"info,tarvo=warn/leader\nleader elected", " tarvo = DEBUG ,,korvane::zeb ",
        "=info,a=b=c,tar vo,tarvo:udp,tarvo::,::tarvo,tarvo=,korvane=debug",
        "tarvo=warn,tarvo::udp=trace", "info/^elected\nelected", "error/never", "off"})
    c.add(text);
}

void configs(const fs::path& root) {
  Corpus c(root, "config");
  c.add(1,
        "zeb:\n  port: 6432\n  path: /opt/zeb\n  replica-pwd: \"pw\"\n  max-replication-lag: -1\n"
        "api-port: 0\ncluster:\n  heartbeat-interval: 500ms\nip: \"fe80::1\"\nudp:\n  socket:\n"
        "    group: 239.1.2.3:7000\n    interface: eth1\nhello-retry-interval: 2s\n");
  // The sv suffix keeps the embedded zero bytes. Built from a plain C string, this text would be
  // cut off at its leading zero byte and come out empty.
  c.add(0, "\0KORVANE_IP=10.0.0.7\nKORVANE_ZEB.REPLICA-PWD=pw\nPGDATA=/data\n"sv);
  c.add(1, "cluster: ~\n\0KORVANE_IP=10.0.0.7\nkorvane_cluster.node-timeout=5s\n"sv);
}

// Each query seed is the target, then a line feed, then the body, and its method is the selector
// modulo six.
void queries(const fs::path& root) {
  Corpus c(root, "query");
  // Selector bytes: 0 GET, 1 POST, 2 DELETE, 3 PATCH.
  for (std::string_view target : {"/leader?&&node=+5&", "/leader?node=1=2", "/map?verbose=1",
                                  "/leader?node=18446744073709551616", "/info", "/config", "/is-leader"})
    c.add(0, target);
  for (std::string_view target : {"/leader?node=2", "/node?ip=10.0.0.5&role=zeb",
                                  "/node?role=xel&ip=fd00::5&role=zeb"})
    c.add(1, target);
  // The JSON after the line feed becomes the request body.
  c.add(1, "/config\n{\"heartbeat-interval\":\"200ms\"}");
  c.add(2, "/node/2");
  c.add(3, "/node/3/9?db-port=5432&api-port=3000");
  c.add(3, "/node-down/2");
  c.add(3, "/node/a:b@c!$&'()*+,;=-._~");
}

// The bytes an HTTP/2 client sends for these requests, preface first.
std::string h2_requests(const std::vector<std::pair<std::string, std::string>>& requests) {
  std::string out;
  // The session copies the callbacks when it is created, which is why they can be deleted right
  // after that.
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                    void* user) -> ssize_t {
        // Every frame is appended to out through the user pointer. Returning the full length tells
        // nghttp2 that all of it was taken.
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
      });
  nghttp2_session* session;
  nghttp2_session_client_new(&session, callbacks, &out);
  nghttp2_session_callbacks_del(callbacks);
  // A SETTINGS frame with no entries, queued ahead of the requests.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  auto nv = [](std::string_view name, std::string_view value) {
    // nghttp2_nv takes non-const pointers, so the const is cast away; the library only reads them.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  for (const auto& [method, path] : requests) {
    const nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", "http"),
                                  nv(":authority", "x"), nv(":path", path)};
    // Each request gets its own stream. With no data source, the HEADERS frame also ends the
    // stream.
    nghttp2_submit_request(session, nullptr, headers, std::size(headers), nullptr, nullptr);
  }
  // All queued frames are written through the callback in this one call, before the session is
  // deleted.
  nghttp2_session_send(session);
  nghttp2_session_del(session);
  return out;
}

void http(const fs::path& root) {
  Corpus c(root, "http");
  // Selector bytes pick the size of the pieces written: 0 one byte, 2 64 bytes, 4 all at once.
  c.add(4, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nHEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  c.add(2, "GET /stream HTTP/1.0\r\n\r\n");
  c.add(4, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  c.add(4, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  c.add(0, "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  c.add(4, "GET /throw HTTP/1.1\r\nUpgrade: h2c\r\n\r\n");
  // The header block is cut short, so only the client's close ends this request.
  c.add(4, "GET /echo HTTP/1.1\r\nHo");
  c.add(4, h2_requests({{"GET", "/echo"}}));
  c.add(2, h2_requests({{"GET", "/stream"}, {"HEAD", "/empty"}, {"GET", "/throw"}}));
  // The preface alone, with no SETTINGS frame after it.
  c.add(4, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
}

}  // namespace

// Exits with 2 unless exactly one folder is given. Each call below fills one target's folder under
// it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  datagrams(root);
  records(root);
  trees(root);
  durations(root);
  log_filters(root);
  configs(root);
  queries(root);
  http(root);
  return 0;
}
