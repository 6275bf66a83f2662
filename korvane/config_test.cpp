/*
 * Tests Config::load against a file written into a fresh temporary directory and an explicit list
 * of variables, so the process's real environment never takes part. The cases cover the defaults
 * and every section of the file. They also cover the order environment over file over defaults,
 * and the PGDATA fallback for pgdata. Further cases check the exact text of each refusal, read and
 * parse failures, and that no error text or debug form repeats the replication password.
 */
#include "korvane/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace korvane::config {
namespace {

using Variables = std::vector<core::environment::Variable>;

// A working directory of its own for each test.
class LoadConfig : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "korvane-config-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Each call replaces the file, and an empty text leaves an empty file rather than an absent one.
  void write(std::string_view text) { std::ofstream(directory_ / "config.yaml") << text; }
  std::expected<Config, Error> load(const Variables& variables) {
    return Config::load(directory_, variables);
  }
  // The error as the program logs it.
  std::string failure(const Variables& variables) {
    auto config = load(variables);
    if (config)
      return "loaded";
    // chain_text gives the error followed by its causes in the "Caused by:\n  -> ..." form that
    // the refusal tests compare against.
    return core::chain_text(config.error());
  }

  std::filesystem::path directory_;
};

// The two keys without a default; every test that expects success starts from these.
const Variables kRequired = {{"KORVANE_IP", "10.0.0.7"}, {"KORVANE_ZEB.REPLICA-PWD", "pw"}};

// The case's own variables are appended after kRequired, so they come later in the list.
Variables with(Variables more) {
  Variables all = kRequired;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST_F(LoadConfig, RequiredKeysFromTheEnvironmentAloneTakeEveryDefault) {
  auto config = load(kRequired);
  ASSERT_TRUE(config) << core::chain_text(config.error());
  zeb::ZebConfig zeb;
  zeb.replica_pwd = "pw";
  tarvo::config::Config consensus;
  consensus.node.ip = *core::IpAddress::parse("10.0.0.7");
  // Only ip and replica-pwd differ from default-constructed sections, and api-port stays at 3000.
  EXPECT_EQ(*config, (Config{.zeb = zeb, .api_port = 3000, .tarvo = consensus}));
  EXPECT_EQ(config->tarvo.node.hello_retry_interval, core::Duration::seconds(1));
}

TEST_F(LoadConfig, ReadsEverySectionOfTheFile) {
  write(R"(
zeb:
  port: 6432
  path: /opt/zeb
  replica-pwd: "pw"
  max-replication-lag: -1
api-port: 0
cluster:
  heartbeat-interval: 500ms
ip: "fe80::1"
udp:
  socket:
    group: 239.1.2.3:7000
    interface: eth1
hello-retry-interval: 2s
logging: whatever this program does not know
)");
  // No variables are passed, so every checked value comes from the file; the unknown top-level key
  // logging is skipped without error.
  auto config = load({});
  ASSERT_TRUE(config) << core::chain_text(config.error());
  EXPECT_EQ(config->zeb.port, 6432);
  EXPECT_EQ(config->zeb.path, "/opt/zeb");
  EXPECT_EQ(config->zeb.replica_pwd, "pw");
  EXPECT_EQ(config->zeb.max_replication_lag, -1);
  EXPECT_EQ(config->api_port, 0);
  EXPECT_EQ(config->tarvo.cluster.heartbeat_interval, core::Duration::millis(500));
  EXPECT_EQ(config->tarvo.node.ip, core::IpAddress::parse("fe80::1"));
  EXPECT_EQ(fmt::format("{}", config->tarvo.node.udp.socket.group), "239.1.2.3:7000");
  EXPECT_EQ(config->tarvo.node.udp.socket.interface, "eth1");
  EXPECT_EQ(config->tarvo.node.hello_retry_interval, core::Duration::seconds(2));
}

TEST_F(LoadConfig, EnvironmentOverFileOverDefaults) {
  struct Case {
    const char* file;
    Variables variables;
    std::uint16_t api_port;
    std::uint16_t zeb_port;
    const char* zeb_path;
  };
  // Each row gives the file, the variables and the expected api-port, zeb port and zeb path; 3000,
  // 5432 and /usr/local/zeb are the defaults. The first row has a variable overriding the file
  // (3005 over 3000), and the second uses a lower-case prefix. In the third, the environment and
  // the file fill different keys of one section, so both values survive.
  const Case cases[] = {
      {"api-port: 3000\n", with({{"KORVANE_API-PORT", "3005"}}), 3005, 5432, "/usr/local/zeb"},
      {"", with({{"korvane_api-port", "3001"}}), 3001, 5432, "/usr/local/zeb"},
      {"zeb:\n  path: /opt/zeb\n", with({{"KORVANE_ZEB.PORT", "6000"}}), 3000, 6000, "/opt/zeb"},
      // An underscore is not a hyphen: the variable names a key that nobody reads.
      {"api-port: 3002\n", with({{"KORVANE_API_PORT", "4000"}}), 3002, 5432, "/usr/local/zeb"},
      {"", with({{"KORVANE_API_PORT", "4000"}}), 3000, 5432, "/usr/local/zeb"},
      // A variable that is not UTF-8 is skipped, and the file's value stays.
      {"api-port: 3003\n", with({{"KORVANE_API-PORT", "30\xff"}}), 3003, 5432, "/usr/local/zeb"},
      {"", with({{"KORVANE_LOGGING", "x"}, {"KORVANE_REPLICA_PWD", "x"}}), 3000, 5432,
       "/usr/local/zeb"},
  };
  // Every row carries the password from kRequired, so each load must succeed and only the three
  // checked values vary.
  for (const auto& c : cases) {
    write(c.file);
    auto config = load(c.variables);
    ASSERT_TRUE(config) << c.file << ": " << core::chain_text(config.error());
    EXPECT_EQ(config->api_port, c.api_port) << c.file;
    EXPECT_EQ(config->zeb.port, c.zeb_port) << c.file;
    EXPECT_EQ(config->zeb.path, c.zeb_path) << c.file;
    EXPECT_EQ(config->zeb.replica_pwd, "pw") << c.file;
  }
}

TEST_F(LoadConfig, DataDirectoryDefaultsToPgdata) {
  struct Case {
    const char* file;
    Variables variables;
    std::optional<std::string> pgdata;
  };
  // With no PGDATA, pgdata stays unset, and a PGDATA variable fills it. The file's value beats
  // PGDATA, and an explicit null in the file keeps pgdata unset even when PGDATA is given. A
  // PGDATA that is not UTF-8 is ignored, and KORVANE_ZEB.PGDATA beats both.
  const Case cases[] = {
      {"", kRequired, std::nullopt},
      {"", with({{"PGDATA", "/data"}}), "/data"},
      {"zeb:\n  pgdata: /file\n", with({{"PGDATA", "/data"}}), "/file"},
      {"zeb:\n  pgdata: ~\n", with({{"PGDATA", "/data"}}), std::nullopt},
      {"", with({{"PGDATA", "/da\xfft\xe1"}}), std::nullopt},
      {"", with({{"PGDATA", "/data"}, {"KORVANE_ZEB.PGDATA", "/env"}}), "/env"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto config = load(c.variables);
    ASSERT_TRUE(config) << c.file << ": " << core::chain_text(config.error());
    EXPECT_EQ(config->zeb.pgdata, c.pgdata) << c.file;
  }
}

TEST_F(LoadConfig, RefusesWithOneReadableError) {
  struct Case {
    const char* file;
    Variables variables;
    const char* error;
  };
  // Each row expects the whole chain text. Without ip, the consensus keys fail first. 70000
  // exceeds 65535, the largest u16. Underscores are not hyphens, so replica_pwd and node_timeout
  // are unknown fields. A string where a section belongs is a type error, and a duplicate key and
  // a top-level sequence are refused.
  const Case cases[] = {
      {"", {}, "invalid configuration\nCaused by:\n  -> missing field `ip`"},
      {"",
       {{"KORVANE_IP", "10.0.0.7"}},
       "invalid configuration\nCaused by:\n  -> zeb: missing field `replica-pwd`"},
      {"ip: 10.0.0.7\nzeb:\n",
       {},
       "invalid configuration\nCaused by:\n  -> zeb: missing field `replica-pwd`"},
      {"", with({{"KORVANE_IP", ""}}),
       "invalid configuration\nCaused by:\n  -> ip: invalid IP address syntax"},
      {"", with({{"KORVANE_API-PORT", "70000"}}),
       "invalid configuration\nCaused by:\n  -> api-port: invalid value: integer `70000`, expected "
       "u16"},
      {"zeb:\n  port: 70000\n", with({}),
       "invalid configuration\nCaused by:\n  -> zeb.port: invalid value: integer `70000`, expected "
       "u16"},
      {"zeb:\n  replica_pwd: pw\n", with({}),
       "invalid configuration\nCaused by:\n  -> zeb: unknown field `replica_pwd`, expected one of "
       "`port`, `path`, `pgdata`, `backup-path`, `replica-pwd`, `replica-user`, `admin-user`, "
       "`max-replication-lag`"},
      {"", with({{"KORVANE_ZEB", "x"}}),
       "invalid configuration\nCaused by:\n  -> zeb: invalid type: string \"x\", expected struct "
       "ZebConfig"},
      {"", with({{"KORVANE_UDP.SOCKET.PACING_RATE", "1"}}),
       "invalid configuration\nCaused by:\n  -> udp.socket: unknown field `pacing_rate`, expected "
       "one of `group`, `loopback`, `send-buffer-size`, `recv-buffer-size`, `pacing-rate`, "
       "`interface`, `ipv4`, `ipv6`"},
      {"", with({{"KORVANE_CLUSTER.NODE_TIMEOUT", "1s"}}),
       "invalid configuration\nCaused by:\n  -> cluster: unknown field `node_timeout`, expected "
       "one of `node-timeout`, `pre-voting-timeout`, `leader-voting-timeout`, "
       "`heartbeat-interval`, `replication-factor`, `quorum-replication`, "
       "`replication-retry-interval`, `autoremove-enabled`, `autoremove-minimum`, "
       "`remove-interval`, `set-leader-timeout`"},
      {"", with({{"KORVANE_CLUSTER.NODE-TIMEOUT", "0s"}}),
       "invalid configuration\nCaused by:\n  -> cluster.node-timeout: invalid value: duration "
       "`0s`, expected more than 1s, the longest silence between two heartbeats of a node at "
       "heartbeat-interval 1s"},
      {"udp:\n  send-buffer-capacity: 0\n", with({}),
       "invalid configuration\nCaused by:\n  -> udp.send-buffer-capacity: invalid value: integer "
       "`0`, expected at least 1, as with no send slot every datagram is dropped"},
      {"api-port: 1\napi-port: 2\n", with({}),
       "invalid configuration\nCaused by:\n  -> duplicate field `api-port`"},
      {"- 10.0.0.7\n",
       {},
       "invalid configuration\nCaused by:\n  -> invalid type: sequence, expected struct Config"},
  };
  // failure returns "loaded" on success, so a row that unexpectedly loads shows that word in the
  // mismatch.
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(failure(c.variables), c.error) << c.file;
  }
}

TEST_F(LoadConfig, FileThatCannotBeReadOrParsed) {
  const std::string path = (directory_ / "config.yaml").string();
  write("ip: 10.0.0.7\n zeb: {}\n");
  auto config = load(kRequired);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), Error::Kind::ParseFile);
  EXPECT_EQ(config.error().description(), "Error :: ParseFile");
  EXPECT_EQ(core::chain_text(config.error()),
            "cannot parse configuration file " + path +
                "\nCaused by:\n  -> illegal map value at line 2 column 5");

  std::filesystem::remove(directory_ / "config.yaml");
  // A directory in the file's place passes the open but fails the read with "Is a directory", so
  // the load fails at the read stage and names the path.
  std::filesystem::create_directory(directory_ / "config.yaml");
  config = load(kRequired);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), Error::Kind::ReadFile);
  EXPECT_EQ(
      core::chain_text(config.error()),
      "cannot read configuration file " + path + "\nCaused by:\n  -> Is a directory (os error 21)");
  // The debug form shows the path quoted and the operating system error as its code and message.
  EXPECT_EQ(config.error().debug(),
            fmt::format("ReadFile {{ path: {:?}, source: Os {{ code: 21, message: \"Is a directory "
                        "(os error 21)\" }} }}",
                        path));
}

TEST_F(LoadConfig, ErrorsNeverQuoteThePassword) {
  struct Case {
    const char* file;
    Variables variables;
  };
  // The rows give the password with the wrong type, twice, beside a bad port, with an invalid
  // escape, inside a sequence given for zeb, and through the environment beside a bad variable.
  // Each row must fail.
  const Case cases[] = {
      {"ip: 10.0.0.7\nzeb:\n  replica-pwd: [hunter2]\n", {}},
      {"ip: 10.0.0.7\nzeb:\n  replica-pwd: {hunter2: 1}\n", {}},
      {"ip: 10.0.0.7\nzeb:\n  replica-pwd: hunter2\n  replica-pwd: hunter2\n", {}},
      {"ip: 10.0.0.7\nzeb:\n  replica-pwd: hunter2\n  port: notaport\n", {}},
      {"ip: 10.0.0.7\nzeb:\n  replica-pwd: \"hunter2\\q\"\n", {}},
      {"ip: 10.0.0.7\nzeb: [1, a, b, c, hunter2, d, e, 1, 9]\n", {}},
      {"ip: 10.0.0.7\n", {{"KORVANE_ZEB.REPLICA-PWD", "hunter2"}, {"KORVANE_ZEB.PORT", "x"}}},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto config = load(c.variables);
    ASSERT_FALSE(config) << c.file;
    // Both the chain text and the debug form are searched, since either could repeat a value it
    // refuses.
    EXPECT_EQ(core::chain_text(config.error()).find("hunter2"), std::string::npos)
        << core::chain_text(config.error());
    EXPECT_EQ(config.error().debug().find("hunter2"), std::string::npos) << c.file;
  }
}

}  // namespace
}  // namespace korvane::config
