#include "lib/base/memory_return.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {
namespace {

// Long enough to gather the frees of a burst of closing connections, short
// enough that memory is back before anyone looks.
constexpr std::chrono::seconds gather{1};

struct Trimmer {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable wanted;
  bool started = false;

  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wanted.wait(lock, [this] { return requested.load(); });
      }
      std::this_thread::sleep_for(gather);
      requested.store(false);  // a request during the trim asks for another
      malloc_trim(0);
    }
  }
};

// Never destroyed: the thread may still wait on it during static destruction.
Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

void return_free_memory_soon() noexcept {
  Trimmer& t = trimmer();
  if (t.requested.exchange(true)) return;
  std::lock_guard lock(t.mutex);
  if (!t.started) {
    try {
      std::thread([&t] { t.run(); }).detach();
      t.started = true;
    } catch (const std::system_error&) {
      t.requested.store(false);
      return;
    }
  }
  t.wanted.notify_one();
}

void trim_thread_arena() noexcept {
  constexpr std::size_t glibc_trim_size = 64 * 1024;  // FASTBIN_CONSOLIDATION_THRESHOLD
  void* volatile block = std::malloc(glibc_trim_size);
  std::free(block);
}

void release_pages(void* data, std::size_t size) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(data), end = begin + size;
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (begin < end) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace base
