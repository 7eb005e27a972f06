#include "lib/http/tls/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// "type=bytes" for each block found, in order.
std::vector<std::string> scan(std::string_view text) {
  std::vector<std::string> found;
  while (auto block = next_pem_block(text)) found.push_back(block->type + "=" + block->bytes);
  return found;
}

TEST(PemTest, FindsWellFormedBlocksAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"bare block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {"A=hello"}},
      {"no final newline", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {"A=hello"}},
      {"text around and between",
       "intro\n-----BEGIN A-----\naGk=\n-----END A-----\nmiddle\n-----BEGIN B C-----\naGk=\n-----END B C-----\nend",
       {"A=hi", "B C=hi"}},
      {"body over lines, blanks and CRLF",
       "-----BEGIN A-----\r\naGVs \r\n\tbG8=\r\n-----END A-----  \r\n",
       {"A=hello"}},
      {"headers dropped",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGk=\n-----END A-----\n",
       {"A=hi"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A="}},
      {"END of another type skipped", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"text after END line skipped", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}},
      {"bad base64 skipped, next found",
       "-----BEGIN A-----\naGk\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {"B=hi"}},
      {"bad base64 character", "-----BEGIN A-----\naG*=\n-----END A-----\n", {}},
      {"data after padding", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", {}},
      {"no END line", "-----BEGIN A-----\naGk=\n", {}},
      {"BEGIN line without dashes", "-----BEGIN A\naGk=\n-----END A-----\n", {}},
      {"BEGIN not at line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"nothing", "", {}},
      {"only text", "no armour here\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.text), c.want) << c.name;
}

TEST(PemTest, LeavesInputAtTheRestAndUnchangedWhenNothingIsFound) {
  std::string_view text = "-----BEGIN A-----\naGk=\n-----END A-----\ntail";
  ASSERT_TRUE(next_pem_block(text));
  EXPECT_EQ(text, "tail");
  EXPECT_FALSE(next_pem_block(text));
  EXPECT_EQ(text, "tail");
}

}  // namespace
}  // namespace http
