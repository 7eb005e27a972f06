#include "lib/http/tls/ticket_keys.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(TicketKeys, RotateOnScheduleAndStillOpenThePreviousKey) {
  std::int64_t now = 1000;
  TicketKeys keys(std::chrono::seconds(100), [&now] { return now; });
  const TicketKeys::Key first = keys.sealing();
  TicketKeys::Key opened;
  EXPECT_EQ(keys.opening(first.name.data(), opened), TicketKeys::Found::current);
  EXPECT_EQ(opened.aes, first.aes);
  now += 99;
  EXPECT_EQ(keys.sealing().name, first.name);  // not yet due
  now += 1;
  const TicketKeys::Key second = keys.sealing();
  EXPECT_NE(second.name, first.name);
  EXPECT_NE(second.aes, first.aes);
  EXPECT_EQ(keys.opening(first.name.data(), opened), TicketKeys::Found::previous);  // renewed, not refused
  EXPECT_EQ(opened.hmac, first.hmac);
  EXPECT_EQ(keys.opening(second.name.data(), opened), TicketKeys::Found::current);
  now += 100;  // a second rotation: the first key is gone
  EXPECT_EQ(keys.opening(first.name.data(), opened), TicketKeys::Found::none);
  EXPECT_EQ(keys.opening(second.name.data(), opened), TicketKeys::Found::previous);
  const unsigned char unknown[16] = {};
  EXPECT_EQ(keys.opening(unknown, opened), TicketKeys::Found::none);
}

}  // namespace
}  // namespace http
