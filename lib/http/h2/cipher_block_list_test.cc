/*
 * Checks the block list lookup at the edges of its ranges and in the gaps between them, then the
 * TLS version floor combined with it.
 */
#include "lib/http/h2/cipher_block_list.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CipherBlockListTest, BlocksWhatRfc9113Lists) {
  struct Case {
    uint16_t suite;
    bool blocked;
  };
  // 0xFFFF lies past the last range, so the search ends on 0xC0A8-0xC0A9 and its upper bound must
  // reject it.
  const Case cases[] = {
      {0x0000, true},  {0x001B, true},  {0x001C, false}, {0x002F, true},  {0x009C, true},  {0x009D, true},
      {0x009E, false}, {0x009F, false}, {0x00A2, false}, {0x00AA, false}, {0x00FF, true},  {0xC013, true},
      {0xC02A, true},  {0xC02B, false}, {0xC02C, false}, {0xC02D, true},  {0xC02F, false}, {0xC030, false},
      {0xC031, true},  {0xC0A9, true},  {0xC0AA, false}, {0xC0AF, false}, {0xCCA8, false}, {0xCCA9, false},
      {0x1301, false}, {0x1303, false}, {0xFFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(h2_cipher_blocked(c.suite), c.blocked) << std::hex << c.suite;
}

TEST(CipherBlockListTest, NeedsTls12OrLater) {
  // 0xC02F is off the list, so the version alone decides here.
  EXPECT_FALSE(h2_security_adequate(0x0301, 0xC02F));
  EXPECT_FALSE(h2_security_adequate(0x0302, 0xC02F));
  EXPECT_TRUE(h2_security_adequate(0x0303, 0xC02F));
  EXPECT_TRUE(h2_security_adequate(0x0304, 0x1301));
  // 0x002F falls within 0x001E-0x0046: a sufficient version doesn't excuse a blocked suite.
  EXPECT_FALSE(h2_security_adequate(0x0303, 0x002F));
}

}  // namespace
}  // namespace http
