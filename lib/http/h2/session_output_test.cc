#include "lib/http/h2/session_output.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Outputs of one thread take turns in its room: bytes that wait while another
// output makes more keep their order and their content, and none are held once sent.
TEST(SessionOutputTest, BytesThatWaitSurviveAnotherOutputsTurn) {
  const std::string one(64, '1');  // beyond a string's inline room
  SessionOutput a, b;
  a.append("GET ");
  a.append(one);
  EXPECT_EQ(a.pending(), "GET " + one);
  EXPECT_EQ(a.held(), 0u);  // in the thread's room
  a.consume(4);             // a partial write

  b.append("second");  // a's rest moves out of b's way
  EXPECT_EQ(a.pending(), one);
  EXPECT_EQ(b.pending(), "second");
  EXPECT_GT(a.held(), 0u);
  a.append(" more");  // after what still waits, not in the room
  EXPECT_EQ(a.pending(), one + " more");
  EXPECT_EQ(b.pending(), "second");

  a.consume(1000);  // more than there is
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.held(), 0u);
  b.consume(6);
  EXPECT_TRUE(b.empty());

  a.append("again");  // the room is free again
  EXPECT_EQ(a.pending(), "again");
  EXPECT_EQ(a.held(), 0u);
  {
    SessionOutput gone;
    gone.append("dropped");  // takes the room, a's bytes move out
  }
  EXPECT_EQ(a.pending(), "again");
  SessionOutput c;
  EXPECT_TRUE(c.empty());  // nothing of the output that went away
  c.append("c");
  EXPECT_EQ(c.pending(), "c");
  EXPECT_EQ(a.pending(), "again");
}

}  // namespace
}  // namespace http
