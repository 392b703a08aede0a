#include "Halvex/Thread.h"

#include <chrono>

namespace Halvex {

Thread::Thread() = default;

Thread::~Thread() {
  if (IsCurrentThread()) {
    // Destroyed by its own worker: it cannot wait for itself, and the
    // thread object must not be destroyed joinable.
    std::lock_guard<std::mutex> hold(control_);
    stop_.store(true, std::memory_order_release);
    if (worker_.joinable()) worker_.detach();
    return;
  }
  StopThread(Infinite, 1);
}

int Thread::OnPreThreadStart() { return 1; }

int Thread::IsStopThread(unsigned int milliseconds) const {
  if (stop_.load(std::memory_order_acquire)) return 1;
  if (milliseconds == 0) return 0;
  std::unique_lock<std::mutex> hold(control_);
  auto requested = [this] { return stop_.load(std::memory_order_acquire); };
  if (milliseconds == Infinite) {
    changed_.wait(hold, requested);
    return 1;
  }
  return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                           requested)
             ? 1
             : 0;
}

int Thread::IsThreadRunning() const {
  return running_.load(std::memory_order_acquire) ? 1 : 0;
}

int Thread::IsCurrentThread() const {
  return workerId_.load(std::memory_order_acquire) == std::this_thread::get_id()
             ? 1
             : 0;
}

int Thread::StartThread(int flags) {
  if (flags != 0 || IsCurrentThread()) return 0;
  std::unique_lock<std::mutex> hold(control_);
  if (running_.load(std::memory_order_acquire) || reaping_) return 0;
  if (worker_.joinable()) {
    // The previous worker has returned from its body; what is left of it
    // is the thread's own exit, which takes no lock of ours.
    worker_.join();
  }
  if (!OnPreThreadStart()) return 0;
  stop_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  try {
    worker_ = std::thread(&Thread::Run, this);
  } catch (...) {
    // No thread (system_error) or no memory for its state (bad_alloc).
    running_.store(false, std::memory_order_release);
    return 0;
  }
  return 1;
}

int Thread::StopThread(unsigned int milliseconds, int wait) {
  if (IsCurrentThread()) {
    stop_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(control_);
    changed_.notify_all();
    return 0;
  }
  std::unique_lock<std::mutex> hold(control_);
  stop_.store(true, std::memory_order_release);
  changed_.notify_all();
  if (!wait) return running_.load(std::memory_order_acquire) ? 0 : 1;
  auto ended = [this] { return !running_.load(std::memory_order_acquire); };
  if (milliseconds == Infinite) {
    changed_.wait(hold, ended);
  } else if (!changed_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                ended)) {
    return 0;
  }
  // Reap the thread without holding control_, so that IsStopThread and
  // other stoppers are never held up by a join.
  if (worker_.joinable() && !reaping_) {
    std::thread ending = std::move(worker_);
    reaping_ = true;
    hold.unlock();
    ending.join();
    hold.lock();
    reaping_ = false;
    changed_.notify_all();
  } else {
    changed_.wait(hold, [this] { return !reaping_; });
  }
  return 1;
}

void Thread::Run() {
  workerId_.store(std::this_thread::get_id(), std::memory_order_release);
  OnThreadEntry();
  workerId_.store(std::thread::id(), std::memory_order_release);
  std::lock_guard<std::mutex> hold(control_);
  running_.store(false, std::memory_order_release);
  changed_.notify_all();
}

}  // namespace Halvex
