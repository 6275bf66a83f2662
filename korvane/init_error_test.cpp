/*
 * Checks each of the six Error kinds in the three forms the program prints: the cause chain, the
 * description and the debug form. Each case pairs an error built by its named constructor with its
 * exact expected strings.
 */
#include "korvane/init_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::init {
namespace {

struct Case {
  Error error;
  std::string chain;  // as the program logs it
  std::string description;
  std::string debug;
};

TEST(InitError, TextsCausesDescriptionsAndDebugForms) {
  // One OS error serves as the cause of both the HttpServer case and the Zeb case. The Zeb case
  // shows a two-level chain: the zeb error's text, then the OS error.
  const core::Cause io = core::make_cause(core::OsError(98));
  const std::vector<Case> cases = {
      {Error::api(core::make_cause(core::ForeignError("IO", "tcp error"))),
       "unexpected rest api error\nCaused by:\n  -> tcp error", "Error :: Api",
       R"x(Api(IO("tcp error")))x"},
      {Error::http_server(io),
       "error starting http server\nCaused by:\n  -> Address already in use (os error 98)",
       "Error :: HttpServer",
       R"x(HttpServer(Os { code: 98, message: "Address already in use (os error 98)" }))x"},
      {Error::listener(core::make_cause(core::ForeignError("Discovery", "udp send error"))),
       "cannot init listener node\nCaused by:\n  -> udp send error", "Error :: Listener",
       R"x(Listener(Discovery("udp send error")))x"},
      // The configured user is named, not the one that started the program.
      {Error::wrong_user("zeb"), "please run this program as user 'zeb'", "Error :: WrongUser",
       R"x(WrongUser("zeb"))x"},
      {Error::stopped(), "node removed from cluster and stopped", "Error :: Stopped", "Stopped"},
      {Error::zeb(zeb::Error::create_db(io)),
       "cannot start database\nCaused by:\n  -> error creating korvane database\n  -> "
       "Address already in use (os error 98)",
       "Error :: Zeb",
       R"x(Zeb(CreateDb { source: Os { code: 98, message: "Address already in use (os error 98)" } }))x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::chain_text(c.error), c.chain);
    EXPECT_EQ(c.error.description(), c.description);
    // The expected debug strings are the kind's name, followed by the user or source in
    // parentheses when there is one.
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  EXPECT_EQ(Error::wrong_user("dba").user(), "dba");
  // Stopped has no cause, so its chain is its text alone.
  EXPECT_EQ(Error::stopped().cause(), nullptr);
}

}  // namespace
}  // namespace korvane::init
