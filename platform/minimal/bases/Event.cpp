/*
 * One heap-allocated atomic flag holds the state, and its pointer marks the event open: Create
 * allocates it, Set and Reset fail without it, Close frees it.
 */
#include "Halvex/Event.h"

#include <chrono>
#include <new>
#include <thread>

namespace Halvex {

Event::Event() = default;
Event::~Event() { Close(); }

int Event::Create(int manualReset, int initialState, const wchar_t* name) {
  if (manualReset != 1 || name != nullptr) return 0;
  // Already open: the current state stays and initialState is ignored.
  if (signalled_ != nullptr) return 1;
  signalled_ = new (std::nothrow) std::atomic<bool>(initialState != 0);
  return signalled_ != nullptr ? 1 : 0;
}

int Event::Set() {
  if (signalled_ == nullptr) return 0;
  signalled_->store(true);
  return 1;
}

int Event::Reset() {
  if (signalled_ == nullptr) return 0;
  signalled_->store(false);
  return 1;
}

int Event::Wait(unsigned int milliseconds) {
  // Counts sleeps, not elapsed time: 2 gives three looks around two sleeps, 0 a single look.
  for (unsigned int waited = 0;; ++waited) {
    if (signalled_ != nullptr && signalled_->load()) return 1;
    if (waited >= milliseconds) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Event::Close() {
  delete signalled_;
  signalled_ = nullptr;
}

}  // namespace Halvex
