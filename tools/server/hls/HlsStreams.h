// HlsStreams: the server's HLS side. Every stream that goes live is
// packaged (HlsFeed) into its name's HlsWindow, so a player's first request
// finds whole segments already; the HTTP side asks for a window by name.
//
// A window outlives its publisher: a new publisher of the name continues it
// after a discontinuity. A window whose source ended and did not come back
// within LingerSeconds is let go, with its memory.
//
// Thread-safety: every operation may be called from any thread but the
// service's worker.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_STREAMS_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_STREAMS_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HlsFeed.h"
#include "HlsHttp.h"
#include "HlsWindow.h"
#include "StreamHub.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {

struct HlsOptions {
  size_t segments = 4;       // whole segments in the window; 0 turns HLS off
  double partSeconds = 0.2;  // the part target
};

class HlsStreams {
 public:
  static constexpr double LingerSeconds = 30.0;

  HlsStreams(ViewerSeam& seam, HlsOptions options);
  // Stops every feed.
  ~HlsStreams();
  HlsStreams(const HlsStreams&) = delete;
  HlsStreams& operator=(const HlsStreams&) = delete;

  bool Enabled() const { return options_.segments > 0; }
  const HlsOptions& Options() const { return options_; }

  // Packages `hub` once it is decided live (at once if it is).
  void Watch(const std::shared_ptr<StreamHub>& hub);
  // The window of `name`, or null.
  std::shared_ptr<HlsWindow> Find(const std::string& name);
  // Stops every feed and joins them; nothing is packaged afterwards.
  void Stop();

  HlsCounters& Counters() { return counters_; }

 private:
  struct Entry {
    std::shared_ptr<HlsWindow> window;
    std::shared_ptr<HlsFeed> feed;
    std::weak_ptr<StreamHub> hub;  // the one the feed reads
  };

  void Package(const std::shared_ptr<StreamHub>& hub);
  // Takes out the windows that ended too long ago (their feeds go to
  // `finished`, to be joined outside the lock).
  void SweepLocked(std::vector<std::shared_ptr<HlsFeed>>& finished);

  ViewerSeam& seam_;
  const HlsOptions options_;
  HlsCounters counters_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;             // guarded by mutex_
  bool stopped_ = false;                             // guarded by mutex_
  std::chrono::steady_clock::time_point lastSweep_;  // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_STREAMS_H_
