// Whole writes to a file descriptor, for the engine's log lines and reports.
#pragma once

#include <string_view>

namespace http {

// Writes `bytes` to `fd` with one write(2) when the descriptor takes them all (which
// keeps concurrent lines whole), continuing after short writes and EINTR. Failures are
// dropped: these streams have nowhere left to report to.
void write_fully(int fd, std::string_view bytes) noexcept;

}  // namespace http
