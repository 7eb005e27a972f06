// Whole writes to a file descriptor, for log lines and reports, that a closed reader cannot turn into a SIGPIPE.
#pragma once

#include <sys/uio.h>

#include <string_view>

namespace base {

// Writes `bytes` to `fd` with one write(2) when the descriptor takes them all (which
// keeps concurrent lines whole), continuing after short writes and EINTR. Failures are
// dropped: these streams have nowhere left to report to. A write to a pipe or socket
// whose reader has gone fails with EPIPE and leaves no SIGPIPE behind: the signal is
// blocked in this thread while the write runs and the one the write raised is taken
// back, so a SIGPIPE sent to the process from outside still has its default effect.
// Thread-safe.
void write_fully(int fd, std::string_view bytes) noexcept;

// One write(2) of `bytes`, or one writev(2) of `iov`, to `fd`, retried on EINTR, with
// SIGPIPE kept back as in write_fully(): the bytes written, or -1 with errno set.
// Thread-safe.
long write_once(int fd, std::string_view bytes) noexcept;
long write_once(int fd, const iovec* iov, int count) noexcept;

// write_once() for a descriptor opened for appending (O_APPEND): one pwrite(2) or
// pwritev(2), which Linux appends with whatever the offset given. Unlike write(2) it
// takes no lock on the descriptor's offset, which threads sharing the descriptor
// otherwise wait on, one line at a time. Thread-safe.
long append_once(int fd, std::string_view bytes) noexcept;
long append_once(int fd, const iovec* iov, int count) noexcept;

// Blocks SIGPIPE in the calling thread for good, so that write_fully() there costs
// no signal-mask calls; for threads that write often (the workers). Another thread
// must leave SIGPIPE unblocked, or a SIGPIPE sent from outside stays pending.
void block_sigpipe_in_this_thread() noexcept;

}  // namespace base
