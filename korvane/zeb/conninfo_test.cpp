/*
 * Tests the connection strings against libpq's own parser: each written value must come back
 * intact and must not swallow the key after it. The daemon's strings are compared verbatim for a
 * sample config. The host-name path runs in a child process with a UTS namespace of its own, so
 * the test machine's own name is left as it was.
 */
#include "korvane/zeb/conninfo.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace korvane::zeb {
namespace {

// The values libpq reads from a connection string.
std::map<std::string, std::string> parsed(const std::string& conninfo) {
  std::map<std::string, std::string> out;
  char* error = nullptr;
  // Returns null on a string libpq cannot read, with a message in error, or when out of memory,
  // with error left null; both cases fail the test and give an empty map.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    ADD_FAILURE() << conninfo << ": " << (error != nullptr ? error : "out of memory");
    PQfreemem(error);
    return out;
  }
  // The option array ends at an entry with a null keyword; options the string does not set have a
  // null val and stay out of the map.
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr)
      out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

TEST(ZebConninfo, ValuesAreQuotedWhenLibpqNeedsItAndReadBackIntact) {
  const std::pair<std::string, std::string> cases[] = {
      {"zeb", "zeb"},
      {"p@ss=w0rd;", "p@ss=w0rd;"},
      {"se cret", "'se cret'"},
      {"it's", R"('it\'s')"},
      {R"(back\slash)", R"('back\\slash')"},
      {"", "''"},
      {"tab\there", "'tab\there'"},
      {"new\nline", "'new\nline'"},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(conninfo_value(value), written);
    // Putting dbname after the value checks that a quoted or empty value ends where it should and
    // leaves the next key to be read as its own.
    auto options = parsed("password=" + conninfo_value(value) + " dbname=korvane");
    EXPECT_EQ(options["password"], value);
    EXPECT_EQ(options["dbname"], "korvane") << written;
  }
}

ZebConfig settings() {
  ZebConfig config;
  config.replica_user = "replicator";
  config.replica_pwd = "se cret'pw";
  return config;
}

TEST(ZebConninfo, TheDaemonsConnectionStrings) {
  const ZebConfig config = settings();
  const core::IpAddress leader(std::array<std::uint8_t, 4>{10, 0, 0, 7});
  const auto v6 = *core::IpAddress::parse("fd00::7");

  // admin_user and port are ZebConfig's defaults here, which these strings show as zeb and 5432.
  EXPECT_EQ(leader_conninfo(config, leader), "host=10.0.0.7 user=zeb port=5432");
  EXPECT_EQ(replication_conninfo(config, leader),
            R"(user=replicator password='se cret\'pw' host=10.0.0.7 dbname=korvane )"
            "sslmode=disable sslcompression=0 gssencmode=disable krbsrvname=postgres "
            "target_session_attrs=any");
  EXPECT_EQ(rewind_source(config, v6, Password::Clear),
            R"(host=fd00::7 user=replicator password='se cret\'pw' dbname=zeb)");
  EXPECT_EQ(rewind_source(config, leader, Password::Masked),
            "host=10.0.0.7 user=replicator password=******** dbname=zeb");
  EXPECT_EQ(local_conninfo(config), "host=" + hostname_or_localhost() + " user=zeb port=5432");
  EXPECT_EQ(local_db_conninfo(config), local_conninfo(config) + " dbname=korvane");

  ZebConfig odd = config;
  odd.admin_user = "ad min";
  odd.port = 6543;
  EXPECT_EQ(leader_conninfo(odd, leader), "host=10.0.0.7 user='ad min' port=6543");
  EXPECT_EQ(parsed(replication_conninfo(config, leader))["password"], "se cret'pw");
}

// The host name of a UTS namespace of its own, set by the child process of a death test.
void expect_local_strings_under_host_names() {
  // Each exit code marks the step that failed: 2 for unshare, 3 for the readable name, and 4 for
  // the name that is not UTF-8.
  if (::unshare(CLONE_NEWUTS) != 0)
    std::exit(2);
  const ZebConfig defaults;
  const std::string db1 = "db1";
  ::sethostname(db1.data(), db1.size());
  if (local_db_conninfo(defaults) != "host=db1 user=zeb port=5432 dbname=korvane")
    std::exit(3);
  // A name that is not UTF-8, which hostname_or_localhost must reject.
  const std::string invalid = "db\xff\xfe";
  ::sethostname(invalid.data(), invalid.size());
  if (hostname_or_localhost() != "localhost" ||
      local_conninfo(defaults) != "host=localhost user=zeb port=5432")
    std::exit(4);
  std::exit(0);
}

TEST(ZebConninfo, LocalStringsNameTheHostOrLocalhost) {
  // Creating a UTS namespace needs privileges, so the test is skipped rather than failed when not
  // run as root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "setting the host name in a namespace of its own needs root";
  // EXPECT_EXIT runs the function in a child process, so unshare and sethostname change only the
  // child.
  EXPECT_EXIT(expect_local_strings_under_host_names(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::zeb
