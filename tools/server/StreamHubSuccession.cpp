// StreamHub's side of its source's thread: the reconnect grace (a source
// that left hands over to its successor), and the wait of a source whose
// intake in the service is full.

#include "StreamHub.h"

#include <utility>

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool StreamHub::AwaitSuccessor(Continuation from, Clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (abandoned_ || ended_) return false;
  const uint64_t before = takeOvers_;
  continuation_ = std::move(from);
  awaiting_ = true;
  successor_.wait_until(hold, deadline,
                        [&] { return takeOvers_ != before || abandoned_; });
  const bool taken = takeOvers_ != before;
  awaiting_ = false;
  if (!taken) continuation_ = Continuation{};
  return taken;
}

bool StreamHub::TakeOver() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!awaiting_ || abandoned_ || ended_) return false;
  awaiting_ = false;
  ++takeOvers_;
  continuationReady_ = true;
  successor_.notify_all();
  return true;
}

bool StreamHub::TakeContinuation(Continuation& from) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!continuationReady_) return false;
  continuationReady_ = false;
  from = std::move(continuation_);
  continuation_ = Continuation{};
  return true;
}

void StreamHub::Abandon() {
  std::lock_guard<std::mutex> hold(mutex_);
  abandoned_ = true;
  successor_.notify_all();
  delivered_.notify_all();  // a source waiting for room in its intake
}

uint64_t StreamHub::Served(StreamKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return kind == VideoKind ? servedVideo_ : servedAudio_;
}

void StreamHub::AwaitServed(StreamKind kind, uint64_t seen,
                            Clock::time_point until) const {
  std::unique_lock<std::mutex> hold(mutex_);
  const uint64_t& served = kind == VideoKind ? servedVideo_ : servedAudio_;
  delivered_.wait_until(hold, until,
                        [&] { return served != seen || abandoned_; });
}

bool StreamHub::AwaitingSuccessor() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return awaiting_;
}

}  // namespace Server
}  // namespace Halvex
