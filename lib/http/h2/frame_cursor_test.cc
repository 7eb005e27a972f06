#include "lib/http/h2/frame_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

std::string frame(uint8_t type, uint32_t stream, std::string payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
  out += static_cast<char>(type);
  out += '\x01';
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

// However the input is cut, the cursor stops right after each DATA and HEADERS
// header, with the stream it names (the reserved bit cleared), and nowhere else.
TEST(FrameCursorTest, StopsAfterEachHeaderItWatchesHoweverTheInputIsCut) {
  const std::string input = std::string(FrameCursor::preface_size, 'P') + frame(4, 0, "") + frame(1, 1, "hdrs") +
                            frame(0, 0x80000003, std::string(300, 'd')) + frame(6, 0, "pingpong") + frame(0, 5, "");
  const std::vector<std::pair<std::size_t, int32_t>> want = {{24 + 9 + 9, 1}, {24 + 9 + 13 + 9, 3}, {input.size(), 5}};
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    SCOPED_TRACE(piece);
    FrameCursor cursor(1u << 0 | 1u << 1);
    std::vector<std::pair<std::size_t, int32_t>> stops;
    std::size_t at = 0;
    while (at < input.size()) {
      std::string_view rest = std::string_view(input).substr(at, piece);
      std::optional<FrameCursor::Header> header;
      std::size_t n = cursor.next(rest, header);
      ASSERT_GT(n, 0u);
      at += n;
      if (header) stops.emplace_back(at, header->stream_id);
    }
    EXPECT_EQ(stops, want);
  }
}

}  // namespace
}  // namespace http
