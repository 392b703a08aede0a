// StreamRegistry: the server's live streams by name and by the service's
// id, and the service's observer that hands each shown list to its hub.
//
// A name is claimed (Claim) by the publisher or the edge pull that feeds
// it, which makes a second claim of the same name fail, and released
// (Release) when its source has ended. The observer finds a hub only once
// it was registered with its id (Register).
//
// Thread-safety: every operation may be called from any thread. The
// observer callbacks come from the service's worker with the service lock
// held; they take the registry's mutex, then the hub's. No one holding the
// registry's mutex calls into the service or into a hub.

#ifndef HALVEX_TOOLS_SERVER_STREAM_REGISTRY_H_
#define HALVEX_TOOLS_SERVER_STREAM_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Halvex/LiveMediaService.h"
#include "StreamHub.h"
#include "StreamMetrics.h"

namespace Halvex {
namespace Server {

class StreamRegistry final : public LiveMediaServiceObserver {
 public:
  // How long an ended stream's series stay in /metrics.
  static constexpr std::chrono::minutes SeriesLinger{5};

  // At most `maxSeries` streams' series in /metrics (--max-streams).
  explicit StreamRegistry(size_t maxSeries = 256)
      : metrics_(maxSeries, SeriesLinger) {}

  // Claims `name` with a new hub; null if the name is taken, or if
  // `maxStreams` streams exist. `protocol`: what the claiming source speaks.
  // A publisher (not an edge's pull) gets the name's hub itself when that
  // hub awaits a successor in its reconnect grace (StreamHub::TakeOver).
  std::shared_ptr<StreamHub> Claim(const std::string& name, bool pulled,
                                   size_t maxStreams,
                                   Protocol protocol = Protocol::Http);
  // Makes the hub's id known to the observer (after SetMedia).
  void Register(const std::shared_ptr<StreamHub>& hub);
  // Forgets the hub, by name and by id, if it is still the one claimed.
  void Release(const std::shared_ptr<StreamHub>& hub);

  std::shared_ptr<StreamHub> Find(const std::string& name) const;
  // Find for a viewer: the hub with a place reserved on it
  // (StreamHub::Reserve), or null. Never a hub ReleaseIfIdle let go.
  std::shared_ptr<StreamHub> FindReserved(const std::string& name);
  // Releases the hub if it is still the name's and has had no viewer since
  // `armed` (StreamHub::RetireIfIdleSince), in one step against
  // FindReserved; true if it did.
  bool ReleaseIfIdle(const std::shared_ptr<StreamHub>& hub,
                     std::chrono::steady_clock::time_point armed);
  // Every claimed hub, in name order.
  std::vector<std::shared_ptr<StreamHub>> All() const;

  // The per-stream series: a claim begins its stream's, a release ends it.
  StreamMetrics& Metrics() { return metrics_; }

  int OnVideoStream(const StreamId& id, StreamList& group) override;
  int OnAudioStream(const StreamId& id, StreamList& packets) override;
  // How many lists the worker has shown, of every stream. While it grows
  // the worker is getting on, however long its round of the streams takes:
  // a source waiting for its own stream's turn is not stuck.
  uint64_t Passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  void ReleaseLocked(const std::shared_ptr<StreamHub>& hub);  // mutex_ held
  std::shared_ptr<StreamHub> ById(const StreamId& id) const;

  StreamMetrics metrics_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StreamHub>> byName_;  // guarded
  std::map<StreamId, std::shared_ptr<StreamHub>> byId_;       // guarded
  std::atomic<uint64_t> passes_{0};  // written by the worker alone
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_STREAM_REGISTRY_H_
