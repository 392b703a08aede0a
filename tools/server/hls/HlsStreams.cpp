/*
 * Keeps one window and one feed per stream name: when a hub is decided to be live, a feed is
 * started that fills the name's window, and requests look the window up by name. The mutex guards
 * the entries, the sweep time and the stopped flag. Feeds are stopped and released outside it,
 * because that can wait for their threads. Old entries are swept out during Package and Find, with
 * no timer of its own.
 */
#include "HlsStreams.h"

#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

HlsStreams::HlsStreams(ViewerSeam& seam, HlsOptions options)
    : seam_(seam),
      options_(options),
      lastSweep_(std::chrono::steady_clock::now()) {}

HlsStreams::~HlsStreams() { Stop(); }

void HlsStreams::Watch(const std::shared_ptr<StreamHub>& hub) {
  if (!Enabled()) return;
  // The callback holds the hub weakly, so that it does not keep the hub alive; if the hub is gone
  // by then, nothing is packaged.
  std::weak_ptr<StreamHub> weak = hub;
  hub->WhenDecided([this, weak](bool live) {
    std::shared_ptr<StreamHub> decided = weak.lock();
    if (live && decided) Package(decided);
  });
}

void HlsStreams::Package(const std::shared_ptr<StreamHub>& hub) {
  const std::string name = hub->Name();
  std::shared_ptr<HlsFeed> previous;
  std::shared_ptr<HlsWindow> window;
  std::vector<std::shared_ptr<HlsFeed>> finished;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return;
    SweepLocked(finished);
    Entry& entry = entries_[name];
    // A publisher back within the reconnect grace continues the same hub:
    // the feed reading it goes on across the splice. A new feed would end
    // the window for a moment, and players would take it for the end.
    if (entry.feed && !entry.feed->Finished() && entry.hub.lock() == hub)
      return;
    // A stream that returns before its entry is swept goes on in the same window, and so keeps its
    // epoch and file names.
    if (!entry.window) {
      entry.window =
          std::make_shared<HlsWindow>(options_.segments, options_.partSeconds);
    }
    window = entry.window;
    previous = std::move(entry.feed);
  }
  // The last publisher's feed ends the window when it finishes: it must be
  // done before the new one begins.
  if (previous) previous->Stop();
  previous.reset();
  finished.clear();

  std::unique_ptr<LiveViewer> place = seam_.OpenInternal(hub, "hls-packager");
  const MediaInfo media = hub->Figures().media;
  auto feed = std::make_shared<HlsFeed>(window, media.width, media.height,
                                        [name](const std::string& summary) {
                                          if (!summary.empty())
                                            Log("[" + name + "] " + summary);
                                        });
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stop may have run while the lock was released. A feed entered now would miss its pass over
    // the entries, so it is dropped before it starts.
    if (stopped_) return;
    entries_[name].feed = feed;
    entries_[name].hub = hub;
  }
  feed->Start(std::move(place));
}

std::shared_ptr<HlsWindow> HlsStreams::Find(const std::string& name) {
  // Declared ahead of the lock so that swept feeds are destroyed after the mutex is released.
  std::vector<std::shared_ptr<HlsFeed>> finished;
  std::shared_ptr<HlsWindow> window;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    SweepLocked(finished);
    auto found = entries_.find(name);
    if (found != entries_.end()) window = found->second.window;
  }
  return window;
}

void HlsStreams::SweepLocked(std::vector<std::shared_ptr<HlsFeed>>& finished) {
  const auto now = std::chrono::steady_clock::now();
  // At most one sweep a second, however often requests come in.
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto at = entries_.begin(); at != entries_.end();) {
    std::chrono::steady_clock::time_point since;
    const bool ended = at->second.window->EndedSince(since);
    const bool feedDone = !at->second.feed || at->second.feed->Finished();
    if (ended && feedDone &&
        now - since > std::chrono::duration<double>(LingerSeconds)) {
      // The feed moves to the caller's list first, since erasing the entry with it inside could
      // destroy it under the mutex.
      if (at->second.feed) finished.push_back(std::move(at->second.feed));
      at = entries_.erase(at);
    } else {
      ++at;
    }
  }
}

void HlsStreams::Stop() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = true;
    // Taking the whole map leaves a later Find with nothing to return and lets the feeds be
    // stopped without the lock.
    entries.swap(entries_);
  }
  for (auto& [name, entry] : entries) {
    if (entry.feed) entry.feed->Stop();
  }
  entries.clear();  // joins each feed
}

}  // namespace Server
}  // namespace Halvex
