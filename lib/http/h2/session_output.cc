#include "lib/http/h2/session_output.h"

#include <algorithm>
#include <cassert>

namespace http {
namespace {

// The thread's room and the output whose bytes it holds; its storage stays with
// the thread, sized by the largest batch its outputs have gathered.
struct Room {
  std::string bytes;
  std::size_t sent = 0;
  SessionOutput* owner = nullptr;
};

Room& room() {
  static thread_local Room r;
  return r;
}

}  // namespace

SessionOutput::~SessionOutput() {
  Room& r = room();
  if (r.owner != this) return;
  r.bytes.clear();
  r.sent = 0;
  r.owner = nullptr;
}

void SessionOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Bytes kept of its own go out first, so more follow them there.
  if (own_sent_ < own_.size()) {
    own_.append(bytes);
    return;
  }
  Room& r = room();
  assert(r.sent <= r.bytes.size() && (r.owner || r.bytes.empty()));  // an ownerless room holds nothing
  if (r.owner != this) {
    if (r.owner) r.owner->move_out();
    r.owner = this;
    r.bytes.clear();
    r.sent = 0;
  }
  r.bytes.append(bytes);
}

std::string_view SessionOutput::pending() const noexcept {
  // An output's unsent bytes are in one place: its own buffer or the thread's room.
  assert(own_sent_ == own_.size() || room().owner != this);
  if (own_sent_ < own_.size()) return std::string_view(own_).substr(own_sent_);
  const Room& r = room();
  return r.owner == this ? std::string_view(r.bytes).substr(r.sent) : std::string_view();
}

void SessionOutput::consume(std::size_t n) noexcept {
  if (own_sent_ < own_.size()) {
    own_sent_ += std::min(n, own_.size() - own_sent_);
    if (own_sent_ == own_.size()) {
      std::string().swap(own_);
      own_sent_ = 0;
    }
    return;
  }
  Room& r = room();
  if (r.owner != this) return;
  r.sent += std::min(n, r.bytes.size() - r.sent);
  if (r.sent == r.bytes.size()) {
    r.bytes.clear();
    r.sent = 0;
    r.owner = nullptr;
  }
}

std::size_t SessionOutput::held() const noexcept {
  static const std::size_t inline_room = std::string().capacity();
  return own_.capacity() > inline_room ? own_.capacity() : 0;
}

void SessionOutput::move_out() {
  Room& r = room();
  own_.assign(r.bytes, r.sent);
  own_sent_ = 0;
  r.owner = nullptr;
}

}  // namespace http
