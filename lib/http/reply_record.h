// Reply record: what the engine keeps of one request until its response has been written.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Request;
struct Response;

// What a server reports of the write of one response.
struct WriteResult {
  // Body bytes the connection took; all of them when `error` is empty.
  std::uint64_t body_bytes = 0;
  // The failure's text ("write tcp 127.0.0.1:8080->127.0.0.1:5000: write: broken pipe"),
  // or empty; valid for the call that reports it.
  std::string_view error;
};

// A step that a layer of the chain leaves in the reply record, to run once the
// response has been written or its write has failed (Handler::written).
class AfterWrite {
 public:
  virtual void run(const Request& request, Response& response, const WriteResult& result) const = 0;

 protected:
  ~AfterWrite() = default;
};

// The access log reports what was sent, so its line waits for the write: the layers
// note here what they saw when the chain returned and leave their steps.
struct ReplyRecord {
  static constexpr std::size_t max_steps = 4;

  std::chrono::steady_clock::time_point entered;  // when the engine took the request
  int status = 200;                               // the recorded status when the chain returned
  std::int64_t body_size = -1;                    // -1 when the head had not been sent by then
  std::vector<std::string> errors;                // failures recorded against the request
  std::string client_ip;                          // the client address the handler saw
  bool write_ignored = false;                     // a failed write concerns no step (the engine's 404 text)
  std::array<const AfterWrite*, max_steps> steps{};
  std::size_t step_count = 0;

  // Forgets the previous request, keeping the storage.
  void reset() noexcept {
    errors.clear();
    write_ignored = false;
    step_count = 0;
  }
  // Adds `step`, run after those added before it; a programming error past max_steps.
  void add_step(const AfterWrite& step) noexcept {
    if (step_count < max_steps) steps[step_count++] = &step;
  }
};

}  // namespace http
