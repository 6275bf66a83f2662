/*
 * Checks read_zeb_config against sections built the way the configuration sources produce them:
 * mapping and list forms, with plain, text, number and boolean scalars. Cases cover the defaults,
 * when `pgdata` falls back to the supplied default, the UTF-8 check on PGDATA, conversion of plain
 * text to numbers, the exact wording of each refusal, and that no error or debug form reveals the
 * replication password. Errors are compared through text(), and debug() is searched for the
 * password's digits.
 */
#include "korvane/zeb/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::zeb {
namespace {

using core::tree::Node;

// Scalars as the sources write them: plain YAML and environment text, quoted YAML, and the
// typed scalars of JSON.
Node plain(std::string t) {
  return Node::scalar(std::move(t), Node::Style::Plain);
}
Node text(std::string t) {
  return Node::scalar(std::move(t), Node::Style::Text);
}
Node number(std::string t) {
  return Node::scalar(std::move(t), Node::Style::Number);
}
Node boolean(std::string t) {
  return Node::scalar(std::move(t), Node::Style::Boolean);
}
Node map(std::vector<Node::Member> members) {
  return Node::mapping(std::move(members));
}
Node list(std::vector<Node> items) {
  return Node::sequence(std::move(items));
}

// A section that gives the password and then `members`.
Node with_password(std::vector<Node::Member> members = {}) {
  // The password goes first, so a `members` that repeats replica-pwd yields the duplicate-field
  // refusal.
  members.insert(members.begin(), {"replica-pwd", plain("p")});
  return map(std::move(members));
}

// Only replica-pwd has no default, so this is the smallest section that is accepted.
TEST(ZebConfig, OnlyThePasswordGivenTakesEveryDefault) {
  auto config = read_zeb_config(map({{"replica-pwd", plain("s3cret")}}), std::nullopt);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 5432);
  EXPECT_EQ(config->path, "/usr/local/zeb");
  EXPECT_EQ(config->pgdata, std::nullopt);
  EXPECT_EQ(config->backup_path, "/opt/zeb-backup");
  EXPECT_EQ(config->replica_pwd, "s3cret");
  EXPECT_EQ(config->replica_user, "zeb");
  EXPECT_EQ(config->admin_user, "zeb");
  EXPECT_EQ(config->max_replication_lag, 10);
  EXPECT_EQ(default_admin_user(), "zeb");
}

// The last case is a five-element list whose third element, pgdata, is null. A null given in
// either form is kept unset even though "/data" is offered as the default.
TEST(ZebConfig, PgdataFallsBackToTheEnvironmentOnlyWhenAbsent) {
  struct Case {
    Node section;
    std::optional<std::string> env;
    std::optional<std::string> pgdata;
  };
  const Case cases[] = {
      {with_password(), "/data", "/data"},
      {with_password(), std::nullopt, std::nullopt},
      {with_password({{"pgdata", text("/file")}}), "/data", "/file"},
      {with_password({{"pgdata", Node::null()}}), "/data", std::nullopt},
      {list({plain("5432"), text("/zeb"), Node::null(), text("/b"), text("p")}), "/data",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = read_zeb_config(c.section, c.env);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->pgdata, c.pgdata) << c.env.value_or("PGDATA unset");
  }
}

TEST(ZebConfig, PgdataFromTheEnvironmentMustBeUtf8) {
  // PGDATA is process-wide state, so its value is saved here and put back after the test.
  const char* saved = std::getenv("PGDATA");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ASSERT_EQ(setenv("PGDATA", "/data", 1), 0);
  EXPECT_EQ(pgdata_from_environment(), "/data");
  // A 0xff byte never occurs in UTF-8, so the variable counts as unset.
  ASSERT_EQ(setenv("PGDATA", "/d\xff", 1), 0);
  EXPECT_EQ(pgdata_from_environment(), std::nullopt);
  ASSERT_EQ(unsetenv("PGDATA"), 0);
  EXPECT_EQ(pgdata_from_environment(), std::nullopt);

  if (restore) {
    setenv("PGDATA", restore->c_str(), 1);
  }
}

TEST(ZebConfig, ListOfValuesInKeyOrder) {
  auto full = read_zeb_config(list({number("6000"), text("/zeb"), text("/pg"), text("/backup"),
                                    text("pw"), text("rep"), text("adm"), number("-1")}),
                              "/data");
  ASSERT_TRUE(full) << full.error().text();
  // Aggregate order follows the struct fields, and the trailing {} is health_check, which the
  // reader leaves at its default. number("-1") shows the lag may be negative.
  EXPECT_EQ(*full, (ZebConfig{6000, "/zeb", "/pg", "/backup", "pw", "rep", "adm", -1, {}}));

  // Missing trailing values take their defaults.
  auto short_list = read_zeb_config(
      list({plain("6000"), plain("/zeb"), plain("/pg"), plain("/backup"), plain("pw")}), "/data");
  // Five plain values fill port through replica-pwd, while replica-user, admin-user and
  // max-replication-lag keep "zeb", "zeb" and 10.
  ASSERT_TRUE(short_list) << short_list.error().text();
  EXPECT_EQ(*short_list, (ZebConfig{6000, "/zeb", "/pg", "/backup", "pw", "zeb", "zeb", 10, {}}));
}

TEST(ZebConfig, EnvironmentTextConvertsLikeTheFile) {
  auto config = read_zeb_config(map({{"port", plain("5433")},
                                     {"max-replication-lag", plain("-1")},
                                     {"replica-pwd", plain("1234")}}),
                                std::nullopt);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 5433);
  EXPECT_EQ(config->max_replication_lag, -1);
  EXPECT_EQ(config->replica_pwd, "1234");

  // Port 0 lies inside the u16 range and is accepted.
  auto zero = read_zeb_config(with_password({{"port", plain("0")}}), std::nullopt);
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(zero->port, 0);
}

TEST(ZebConfig, RefusedSections) {
  struct Case {
    Node section;
    const char* error;
  };
  // Worked bounds: 70000 exceeds 65535, -1 is below zero, 9223372036854775808 is one past the
  // largest i64, and nine list items exceed the eight keys. The underscore spelling replica_pwd is
  // unknown, so the accepted keys are listed in key order.
  const Case cases[] = {
      {map({}), "missing field `replica-pwd`"},
      {map({{"port", plain("5432")}}), "missing field `replica-pwd`"},
      {map({{"replica_pwd", plain("p")}}),
       "unknown field `replica_pwd`, expected one of `port`, `path`, `pgdata`, `backup-path`, "
       "`replica-pwd`, `replica-user`, `admin-user`, `max-replication-lag`"},
      {with_password({{"port", plain("70000")}}),
       "port: invalid value: integer `70000`, expected u16"},
      {with_password({{"port", plain("-1")}}), "port: invalid value: integer `-1`, expected u16"},
      {with_password({{"max-replication-lag", plain("ten")}}),
       "max-replication-lag: invalid type: string \"ten\", expected i64"},
      {with_password({{"max-replication-lag", plain("9223372036854775808")}}),
       "max-replication-lag: invalid value: integer `9223372036854775808`, expected i64"},
      {with_password({{"path", map({})}}), "path: invalid type: map, expected a string"},
      {with_password({{"replica-pwd", plain("q")}}), "duplicate field `replica-pwd`"},
      {list(std::vector<Node>(9, plain("1"))),
       "invalid length 9, expected struct ZebConfig with 8 elements"},
      {text("zeb"), "invalid type: string \"zeb\", expected struct ZebConfig"},
  };
  for (const auto& c : cases) {
    auto config = read_zeb_config(c.section, std::nullopt);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().text(), c.error);
  }
}

TEST(ZebConfig, PasswordNeverInAnErrorOrTheDebugForm) {
  struct Case {
    Node password;
    const char* error;
  };
  // 987.654 is refused as a number as well, so no numeric form is taken as text.
  const Case cases[] = {
      {number("987654"), "replica-pwd: invalid type: number, expected a string"},
      {number("987.654"), "replica-pwd: invalid type: number, expected a string"},
      {boolean("true"), "replica-pwd: invalid type: boolean, expected a string"},
      {list({text("987654")}), "replica-pwd: invalid type: sequence, expected a string"},
      {map({{"987654", plain("1")}}), "replica-pwd: invalid type: map, expected a string"},
      {Node::null(), "replica-pwd: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Each bad password is tried as a mapping value and as the fifth item of a list. In the list,
    // the null pgdata and the plain port pass, so the password is the field that fails.
    for (const Node& section :
         {map({{"replica-pwd", c.password}}),
          list({plain("5432"), plain("/zeb"), Node::null(), plain("/b"), c.password})}) {
      auto config = read_zeb_config(section, std::nullopt);
      ASSERT_FALSE(config) << c.error;
      EXPECT_EQ(config.error().text(), c.error);
      // Most of these values carry the digits 987, so their absence from debug() shows the refused
      // value is not carried in the error.
      EXPECT_EQ(config.error().debug().find("987"), std::string::npos) << c.error;
    }
  }

  ZebConfig config;
  config.pgdata = "/data";
  config.replica_pwd = "hunter2";
  // The expected text checks field order, quoting, the Some form of pgdata and that hunter2 is
  // replaced by "***".
  EXPECT_EQ(fmt::format("{:?}", config),
            R"(ZebConfig { port: 5432, path: "/usr/local/zeb", pgdata: Some("/data"), )"
            R"(backup_path: "/opt/zeb-backup", replica_pwd: "***", replica_user: "zeb", )"
            R"(admin_user: "zeb", max_replication_lag: 10 })");
}

}  // namespace
}  // namespace korvane::zeb
