// Closed streams: the streams of one HTTP/2 session that closed last, and how each closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace http {

// RFC 9113 section 5.1 answers a frame on a closed stream by how the stream closed:
// after the peer's RST_STREAM a stream error, after the peer's END_STREAM (and our
// answer) a connection error, both STREAM_CLOSED; after our own RST_STREAM the frame
// is ignored. libnghttp2 would keep a whole stream record for each closed stream;
// this keeps the last `capacity` ids in a ring, 4 bytes each, and a frame on a stream
// that closed before them is ignored as after our own reset.
class ClosedStreams {
 public:
  enum class How : uint8_t { unknown, reset_by_peer, ended };
  static constexpr std::size_t capacity = 32;

  // Remembers that stream `id` (1 to 2^31 - 1) closed `how`; unknown is not kept.
  void add(int32_t id, How how) noexcept;
  // How stream `id` closed, or unknown when it is not among those kept.
  How find(int32_t id) const noexcept;

 private:
  std::array<uint32_t, capacity> entries_{};  // id << 1 | (how == ended); 0 is empty
  std::size_t next_ = 0;
};

}  // namespace http
