/*
 * Checks that two node states in one process keep their output apart. Only the founder's record
 * reaches the logger, carrying "node@1 ". Only the first context's stream receives a resign line.
 * read_back rereads the whole temporary file from its start.
 */
#include "tarvo/state/log_context.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tarvo/state/leader.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/fixture.hpp"

namespace tarvo::state {
namespace {

using fixture::seconds;

// Flushes before rewinding, so that buffered writes are in the file when it is read back.
std::string read_back(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    out.append(buffer, n);
  return out;
}

// Two states in one process: each record names its node, each line goes to its own stream.
TEST(NodeLogContext, NamesItsNodeInEveryRecordAndWritesTheLineToItsStream) {
  std::FILE* file = std::tmpfile();
  const NodeLogContext first(NodeId{1}, file);
  const NodeLogContext silent(NodeId{4}, nullptr);
  core::log::Capture log;
  auto founder = node::NodeState::new_cluster(config::Config{}, seconds(100), first);
  auto joined = node::NodeState::create(config::Config{}, NodeId{4}, seconds(100), Term{},
                                        LogIndex{}, log_buffer::LogBuffer{}, silent);
  ASSERT_TRUE(founder.push_log(logs::ClusterLog::LeaderReady{NodeId{1}}));
  // This state was never elected, so push_log returns NotLeader before logging anything.
  EXPECT_FALSE(joined.push_log(logs::ClusterLog::LeaderReady{NodeId{4}}));

  leader::LeaderStatus status(first);
  status.elect(seconds(100), NodeId{1});
  EXPECT_TRUE(status.pre_vote(seconds(101), 1, NodeId{1}, true, false));
  leader::LeaderStatus quiet(silent);
  // Any line this call announces goes to a null stream and is dropped, so the file holds only the
  // first.
  EXPECT_TRUE(quiet.pre_vote(seconds(101), 1, NodeId{4}, true, true));

  EXPECT_EQ(log.messages("tarvo::state::node"),
            std::vector<std::string>{"node@1 new log#1 added: leader-ready"});
  EXPECT_EQ(read_back(file), "leader resign! 1 true 1\n");
  std::fclose(file);
}

}  // namespace
}  // namespace tarvo::state
