/*
 * Tracks open connections by address and shuts them down together. Register and Forget add and
 * remove entries, while StopAll sets stopping_ and parks its callback in whenEmpty_ for the Forget
 * that removes the last entry. Stop and the callback run after unlocking, since either may call
 * back into the set and mutex_ is not recursive.
 */
#include "ConnectionSet.h"

#include <utility>
#include <vector>

namespace Halvex {
namespace Server {

void ConnectionSet::Register(
    const std::shared_ptr<StoppableConnection>& connection) {
  bool stopping = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    open_[connection.get()] = connection;
    // Read under the same lock as the insert, so a connection is caught either by StopAll's loop
    // or here.
    stopping = stopping_;
  }
  // Started while the server stops (a hand-off in flight): it goes too.
  if (stopping) connection->Stop();
}

void ConnectionSet::Forget(const StoppableConnection* connection) {
  std::function<void()> empty;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (open_.erase(connection) == 0) return;
    if (open_.empty() && stopping_) empty.swap(whenEmpty_);
  }
  if (empty) empty();
}

void ConnectionSet::StopAll(std::function<void()> empty) {
  std::vector<std::shared_ptr<StoppableConnection>> open;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    for (auto& entry : open_) {
      if (auto connection = entry.second.lock())
        open.push_back(std::move(connection));
    }
    // Tests open_, not the local list: an expired connection that has not been forgotten still
    // counts.
    if (!open_.empty()) {
      whenEmpty_ = std::move(empty);
      empty = nullptr;
    }
  }
  for (auto& connection : open) connection->Stop();
  if (empty) empty();
}

size_t ConnectionSet::Size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_.size();
}

}  // namespace Server
}  // namespace Halvex
