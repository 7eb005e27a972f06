#include "lib/http/h2/closed_streams.h"

#include <cassert>

namespace http {

void ClosedStreams::add(int32_t id, How how) noexcept {
  assert(id > 0);
  if (how == How::unknown) return;
  entries_[next_] = static_cast<uint32_t>(id) << 1 | (how == How::ended ? 1u : 0u);
  next_ = (next_ + 1) % capacity;
}

ClosedStreams::How ClosedStreams::find(int32_t id) const noexcept {
  if (id <= 0) return How::unknown;
  for (uint32_t entry : entries_)
    if (entry >> 1 == static_cast<uint32_t>(id)) return entry & 1 ? How::ended : How::reset_by_peer;
  return How::unknown;
}

}  // namespace http
