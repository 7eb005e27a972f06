#include "cmd/signal_queue.h"

#include <signal.h>

#include <cerrno>

namespace korvel {
namespace {
std::atomic<SignalQueue*> instance{nullptr};
}  // namespace

SignalQueue::SignalQueue() {
  sem_init(&ready_, 0, 0);
  for (auto& s : slots_) s.store(0);
  instance.store(this);
}

SignalQueue::~SignalQueue() {
  instance.store(nullptr);
  sem_destroy(&ready_);
}

void SignalQueue::notify(std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = &SignalQueue::deliver;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : signals) sigaction(s, &action, nullptr);
}

void SignalQueue::deliver(int signal) {
  int saved = errno;  // a handler must leave errno as it found it
  if (SignalQueue* q = instance.load()) q->push(signal);
  errno = saved;
}

void SignalQueue::push(int signal) {
  int n = waiting_.load();
  do {
    if (n >= capacity) return;  // full: the signal is dropped, never waited for
  } while (!waiting_.compare_exchange_weak(n, n + 1));
  slots_[tail_.fetch_add(1) % capacity].store(signal);
  sem_post(&ready_);  // async-signal-safe
}

int SignalQueue::wait() {
  while (sem_wait(&ready_) != 0 && errno == EINTR) {
  }
  // Two handlers running at once on different threads may post out of order; the
  // slot is then filled a moment later.
  std::atomic<int>& slot = slots_[head_++ % capacity];
  int signal;
  while ((signal = slot.exchange(0)) == 0) {
  }
  waiting_.fetch_sub(1);
  return signal;
}

}  // namespace korvel
