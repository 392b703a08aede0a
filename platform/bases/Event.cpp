#include "Halvex/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace Halvex {

// A thread inside WaitAny, linked into the waiter list of every event it
// waits on, so that Set on any of them can wake it.
struct Event::Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
};

struct Event::State {
  explicit State(bool manual, bool initial)
      : manualReset(manual), signalled(initial) {}

  const bool manualReset;
  // Read without the mutex by Set's fast path; written under it.
  std::atomic<bool> signalled;
  std::mutex mutex;
  std::condition_variable changed;
  // WaitAny callers; each has one link per event it waits on. Small arrays
  // of links live on the waiter's stack, so registering never allocates.
  struct Link {
    Waiter* waiter;
    Link* next;
  };
  Link* waiters = nullptr;  // guarded by mutex
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(unsigned int milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

Event::Event() : state_(nullptr) {}

Event::~Event() { Close(); }

int Event::Create(int manualReset, int initialState, const wchar_t* name) {
  if (name != nullptr) return 0;
  if (state_.load(std::memory_order_acquire) != nullptr) return 1;
  State* state = new (std::nothrow) State(manualReset != 0, initialState != 0);
  if (state == nullptr) return 0;
  state_.store(state, std::memory_order_release);
  return 1;
}

void Event::Close() {
  State* state = state_.exchange(nullptr, std::memory_order_acq_rel);
  delete state;
}

int Event::IsOpen() const {
  return state_.load(std::memory_order_acquire) != nullptr ? 1 : 0;
}

int Event::Set() {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return 0;
  // Signalling a signalled event changes nothing; callers that set an event
  // for every item of work pay one load for all but the first.
  if (state->signalled.load(std::memory_order_acquire)) return 1;
  std::lock_guard<std::mutex> hold(state->mutex);
  state->signalled.store(true, std::memory_order_release);
  state->changed.notify_all();
  for (State::Link* link = state->waiters; link != nullptr; link = link->next) {
    std::lock_guard<std::mutex> wake(link->waiter->mutex);
    link->waiter->woken = true;
    link->waiter->wake.notify_one();
  }
  return 1;
}

int Event::Reset() {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> hold(state->mutex);
  state->signalled.store(false, std::memory_order_release);
  return 1;
}

bool Event::TryConsume(State* state) {
  if (!state->signalled.load(std::memory_order_acquire)) return false;
  if (state->manualReset) return true;
  std::lock_guard<std::mutex> hold(state->mutex);
  if (!state->signalled.load(std::memory_order_relaxed)) return false;
  state->signalled.store(false, std::memory_order_release);
  return true;
}

int Event::Wait(unsigned int milliseconds) {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return 0;
  if (TryConsume(state)) return 1;
  if (milliseconds == 0) return 0;
  std::unique_lock<std::mutex> hold(state->mutex);
  auto ready = [state] {
    return state->signalled.load(std::memory_order_relaxed);
  };
  if (milliseconds == Infinite) {
    state->changed.wait(hold, ready);
  } else if (!state->changed.wait_until(hold, Deadline(milliseconds), ready)) {
    return 0;
  }
  if (!state->manualReset) {
    state->signalled.store(false, std::memory_order_release);
  }
  return 1;
}

int Event::WaitAny(Event* const* events, int count, unsigned int milliseconds) {
  constexpr int MaxEvents = 64;
  if (events == nullptr || count <= 0 || count > MaxEvents) return -1;
  State* states[MaxEvents];
  for (int i = 0; i < count; ++i) {
    states[i] = events[i] == nullptr
                    ? nullptr
                    : events[i]->state_.load(std::memory_order_acquire);
  }
  auto poll = [&]() -> int {
    for (int i = 0; i < count; ++i) {
      if (states[i] != nullptr && TryConsume(states[i])) return i;
    }
    return -1;
  };
  int found = poll();
  if (found >= 0 || milliseconds == 0) return found;

  // Register with every event, then look again: a Set that came before the
  // registration is seen by the second poll, one after it wakes us.
  Waiter waiter;
  State::Link links[MaxEvents];
  for (int i = 0; i < count; ++i) {
    if (states[i] == nullptr) continue;
    std::lock_guard<std::mutex> hold(states[i]->mutex);
    links[i].waiter = &waiter;
    links[i].next = states[i]->waiters;
    states[i]->waiters = &links[i];
  }
  const Clock::time_point deadline = Deadline(milliseconds);
  while ((found = poll()) < 0) {
    std::unique_lock<std::mutex> hold(waiter.mutex);
    if (!waiter.woken) {
      if (milliseconds == Infinite) {
        waiter.wake.wait(hold, [&] { return waiter.woken; });
      } else if (!waiter.wake.wait_until(hold, deadline,
                                         [&] { return waiter.woken; })) {
        break;
      }
    }
    waiter.woken = false;
  }
  for (int i = 0; i < count; ++i) {
    if (states[i] == nullptr) continue;
    std::lock_guard<std::mutex> hold(states[i]->mutex);
    for (State::Link** at = &states[i]->waiters; *at != nullptr;
         at = &(*at)->next) {
      if (*at == &links[i]) {
        *at = links[i].next;
        break;
      }
    }
  }
  if (found < 0) found = poll();
  return found;
}

}  // namespace Halvex
