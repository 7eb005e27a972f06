// SignalQueue: the signal loop's queue, with room for three signals waiting.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <initializer_list>

namespace korvel {

// Signals are delivered into the queue by an async-signal-safe handler that never
// waits: a signal arriving while three are still waiting is dropped. One instance per
// process; registration replaces the signals' default effect.
class SignalQueue {
 public:
  static constexpr int capacity = 3;

  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Installs the handler for each of `signals`.
  void notify(std::initializer_list<int> signals);
  // Blocks until a signal is waiting and returns it, oldest first.
  int wait();

 private:
  static void deliver(int signal);
  void push(int signal);

  sem_t ready_;
  std::atomic<int> waiting_{0};
  std::atomic<unsigned> tail_{0};
  unsigned head_ = 0;
  std::atomic<int> slots_[capacity];
};

}  // namespace korvel
