// Grace period: waiting until no reader can still hold a value that was unpublished.
#pragma once

#include <functional>

namespace base {

// Installs the function that waits until every reader thread has passed a quiescent
// point (for the server: a task posted to each worker has run). Called once at start-up,
// before any replaced value is retired; not thread-safe against synchronize().
void set_grace_period(std::function<void()> wait_for_readers);

// Blocks until every reader that was running when it was called has finished its
// current piece of work. Returns at once when no reader threads are installed.
void synchronize();

}  // namespace base
