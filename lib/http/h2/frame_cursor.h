// Frame cursor: where the frames of an HTTP/2 connection's input begin, read ahead of libnghttp2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// Follows the client's input from its first byte (the 24-byte preface, then frames)
// and stops after each header of a frame that `stops_at` names, so that the session
// can look at the stream it names with everything before it processed. The input
// is taken in any pieces; it is never copied but for a header split between them.
class FrameCursor {
 public:
  struct Header {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t stream_id = 0;
    std::size_t length = 0;
  };
  static constexpr std::size_t preface_size = 24;

  // Frames of types with a bit set in `stops_at` (bit 0 for DATA, ...) are reported.
  explicit FrameCursor(uint32_t stops_at) : stops_at_(stops_at) {}

  // How many leading bytes of `bytes` to process before the next stop: up to and
  // including the header of the next frame reported (set in `header`), or all of
  // them when none completes in `bytes`.
  std::size_t next(std::string_view bytes, std::optional<Header>& header) noexcept;

 private:
  uint32_t stops_at_;
  std::size_t skip_ = preface_size;  // bytes of the preface or a payload still to pass
  std::array<uint8_t, 9> head_{};
  std::size_t head_bytes_ = 0;  // of the frame header being read
};

}  // namespace http
