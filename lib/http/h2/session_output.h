// Session output: the bytes an HTTP/2 session has made and its driver has not sent yet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The outputs of one thread gather their bytes in one room of the thread, which
// the driver sends from at once: an output whose bytes all went out holds no
// memory. Only when another output of the thread needs the room while this one's
// bytes still wait (its peer's socket was full) are they moved into a string of
// its own, freed once they are sent. Bytes come out in the order they went in.
// Not thread-safe: an output belongs to one thread from its making to its end.
class SessionOutput {
 public:
  SessionOutput() = default;
  ~SessionOutput();
  SessionOutput(const SessionOutput&) = delete;
  SessionOutput& operator=(const SessionOutput&) = delete;

  void append(std::string_view bytes);
  // The bytes not sent yet, valid until the next append() or consume() of any
  // output of the thread.
  std::string_view pending() const noexcept;
  // Drops the first `n` pending bytes (at most all of them).
  void consume(std::size_t n) noexcept;
  std::size_t size() const noexcept { return pending().size(); }
  bool empty() const noexcept { return size() == 0; }
  // The bytes of memory the output holds of its own (not the thread's room).
  std::size_t held() const noexcept;

 private:
  // Moves the bytes this output still has in the thread's room into own_.
  void move_out();

  std::string own_;
  std::size_t own_sent_ = 0;
};

}  // namespace http
