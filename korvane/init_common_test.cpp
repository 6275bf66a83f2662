// The start-up paths' shared steps and their first failures: the user check, which comes
// before anything else, and a founding node without a data directory.

#include "korvane/init_common.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "korvane/init.hpp"
#include "korvane/zeb/testing/run.hpp"

namespace korvane::init {
namespace {

// Plain ASCII and a multi-byte sequence accepted as UTF-8 come back unchanged; a lone high byte
// and nullptr give "unknown".
TEST(InitUser, NamesThatAreNotTextAreUnknown) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"zeb", "zeb"},
      {"z\xc3\xa9"
       "b",
       "z\xc3\xa9"
       "b"},
      {"z\xe9"
       "b",
       "unknown"},  // Latin-1, not UTF-8
      {nullptr, "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_name_or_unknown(c.name), c.expected) << (c.name ? c.name : "nullptr");
}

TEST(InitUser, OnlyTheAdminUserPasses) {
  // The effective user's own name passes whatever it resolves to, even "unknown".
  EXPECT_TRUE(require_admin_user(effective_user_name()).has_value());
  for (const std::string& other :
       std::vector<std::string>{effective_user_name() + " ", "no-such-user", ""}) {
    auto refused = require_admin_user(other);
    ASSERT_FALSE(refused.has_value()) << other;
    EXPECT_EQ(refused.error().kind(), Error::Kind::WrongUser);
    // The message names the configured user, not the one running the test.
    EXPECT_EQ(refused.error().text(), "please run this program as user '" + other + "'");
  }
}

TEST(InitApi, EndpointOfEitherFamily) {
  EXPECT_EQ(api_endpoint(*core::IpAddress::parse("10.0.0.7"), 3000),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.7"), 3000));
  EXPECT_EQ(api_endpoint(*core::IpAddress::parse("fd00::7"), 3001),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("fd00::7"), 3001));
}

// The admin user is the one under test, the replica password is set, and the data directory is
// cleared so that starting the database fails.
config::Config founding_config(std::string admin_user) {
  config::Config config;
  config.zeb.admin_user = std::move(admin_user);
  config.zeb.replica_pwd = "secret";
  config.zeb.pgdata.reset();
  return config;
}

TEST(InitLeader, AWrongUserStopsItBeforeAnything) {
  core::Runtime rt;
  core::log::Capture log;
  auto founded = zeb::testing::run_main(rt, init_leader(rt, founding_config("no-such-user")));
  ASSERT_FALSE(founded.has_value());
  EXPECT_EQ(founded.error().text(), "please run this program as user 'no-such-user'");
  // The user check comes before the "starting new cluster" record, so nothing is logged under the
  // init target.
  EXPECT_TRUE(log.messages("korvane::init").empty());
}

TEST(InitLeader, WithoutADataDirectoryTheDatabaseCannotStart) {
  core::Runtime rt;
  core::log::Capture log;
  // With the right user, founding logs its record and then fails in start_leader: the chain shows
  // the Zeb text over the database error that asks for PGDATA.
  auto founded =
      zeb::testing::run_main(rt, init_leader(rt, founding_config(effective_user_name())));
  ASSERT_FALSE(founded.has_value());
  EXPECT_EQ(core::chain_text(founded.error()),
            "cannot start database\nCaused by:\n  -> starting requires PGDATA env var to be set");
  EXPECT_EQ(log.messages("korvane::init"), std::vector<std::string>{"starting new cluster"});
}

}  // namespace
}  // namespace korvane::init
