/*
 * Keeps the live hubs in two maps under one mutex: by name from Claim on, by id from Register on,
 * both until Release. The service's callbacks find a hub by id and feed it after letting the mutex
 * go. Claiming a new name also begins its metric series and releasing it ends that series, so the
 * two stay in step.
 */
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

// The name is looked up before the cap is checked: with maxStreams = 2 and both places taken, a
// third name gets null, yet a publisher returning to one of the two may still take over its hub.
// Lookup and insertion share one hold of the mutex, so two claims of a new name cannot both
// insert.
std::shared_ptr<StreamHub> StreamRegistry::Claim(const std::string& name,
                                                 bool pulled, size_t maxStreams,
                                                 Protocol protocol) {
  std::shared_ptr<StreamHub> taken;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = byName_.find(name);
    if (at == byName_.end()) {
      if (byName_.size() >= maxStreams) return nullptr;
      auto hub = std::make_shared<StreamHub>(name, pulled, protocol);
      hub->SetStats(metrics_.Begin(name, ProtocolName(protocol)));
      byName_.emplace(name, hub);
      return hub;
    }
    taken = at->second;
  }
  // A publisher of a name whose source left within the reconnect grace
  // continues that stream (never an edge's pull).
  if (!pulled && !taken->Pulled() && taken->TakeOver()) return taken;
  return nullptr;
}

void StreamRegistry::Register(const std::shared_ptr<StreamHub>& hub) {
  std::lock_guard<std::mutex> hold(mutex_);
  byId_[hub->Id()] = hub;
}

void StreamRegistry::Release(const std::shared_ptr<StreamHub>& hub) {
  std::lock_guard<std::mutex> hold(mutex_);
  ReleaseLocked(hub);
}

void StreamRegistry::ReleaseLocked(const std::shared_ptr<StreamHub>& hub) {
  auto named = byName_.find(hub->Name());
  // Comparing the hub, not just the name, spares a newer hub of that name when an older one is
  // released late, and keeps a repeated release from ending the series twice.
  if (named != byName_.end() && named->second == hub) {
    byName_.erase(named);
    metrics_.End(hub->Stats());
  }
  // Searched by hub and not by its present id, so every id that leads to it goes.
  for (auto at = byId_.begin(); at != byId_.end();) {
    at = at->second == hub ? byId_.erase(at) : std::next(at);
  }
}

std::shared_ptr<StreamHub> StreamRegistry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = byName_.find(name);
  return at == byName_.end() ? nullptr : at->second;
}

std::shared_ptr<StreamHub> StreamRegistry::FindReserved(
    const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = byName_.find(name);
  // Reserving under the mutex that ReleaseIfIdle holds too means a viewer either reserves before
  // the idle check or no longer finds the name.
  if (at == byName_.end() || !at->second->Reserve()) return nullptr;
  return at->second;
}

bool StreamRegistry::ReleaseIfIdle(
    const std::shared_ptr<StreamHub>& hub,
    std::chrono::steady_clock::time_point armed) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto named = byName_.find(hub->Name());
  if (named == byName_.end() || named->second != hub ||
      !hub->RetireIfIdleSince(armed)) {
    return false;
  }
  ReleaseLocked(hub);
  return true;
}

std::vector<std::shared_ptr<StreamHub>> StreamRegistry::All() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::shared_ptr<StreamHub>> hubs;
  hubs.reserve(byName_.size());
  for (const auto& entry : byName_) hubs.push_back(entry.second);
  return hubs;
}

std::shared_ptr<StreamHub> StreamRegistry::ById(const StreamId& id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = byId_.find(id);
  return at == byId_.end() ? nullptr : at->second;
}

int StreamRegistry::OnVideoStream(const StreamId& id, StreamList& group) {
  // A load and a store are enough because one thread alone writes. Lists without a registered hub
  // count as well.
  passes_.store(passes_.load(std::memory_order_relaxed) + 1,
                std::memory_order_relaxed);
  if (std::shared_ptr<StreamHub> hub = ById(id)) hub->OnVideo(group);
  return Ok;
}

int StreamRegistry::OnAudioStream(const StreamId& id, StreamList& packets) {
  passes_.store(passes_.load(std::memory_order_relaxed) + 1,
                std::memory_order_relaxed);
  if (std::shared_ptr<StreamHub> hub = ById(id)) hub->OnAudio(packets);
  return Ok;
}

}  // namespace Server
}  // namespace Halvex
