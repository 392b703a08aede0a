/*
 * Runs the derived class's OnThreadEntry on one std::thread; a stop is a flag the body must poll
 * through IsStopThread, then a join.
 */
#include "Halvex/Thread.h"

namespace Halvex {

Thread::Thread() = default;

// The derived part is already gone here, so a derived class must stop its worker earlier.
Thread::~Thread() { StopThread(0xFFFFFFFFu, 1); }

int Thread::OnPreThreadStart() { return 1; }

int Thread::StopThread(unsigned int, int) {
  stop_.store(true, std::memory_order_release);
  if (worker_.joinable()) worker_.join();
  return 1;
}

int Thread::StartThread(int flags) {
  if (flags != 0 || worker_.joinable() || !OnPreThreadStart()) return 0;
  stop_.store(false, std::memory_order_release);
  // Set before the thread exists, so that a quick worker's false in Run comes last.
  running_.store(true, std::memory_order_release);
  try {
    worker_ = std::thread(&Thread::Run, this);
  } catch (...) {
    running_.store(false, std::memory_order_release);
    return 0;
  }
  return 1;
}

int Thread::IsStopThread(unsigned int) const {
  return stop_.load(std::memory_order_acquire) ? 1 : 0;
}

int Thread::IsThreadRunning() const {
  return running_.load(std::memory_order_acquire) ? 1 : 0;
}

void Thread::Run() {
  OnThreadEntry();
  running_.store(false, std::memory_order_release);
}

}  // namespace Halvex
