// HlsFeed: the thread that packages one publisher's stream for HLS. It is a
// viewer of the stream like any other, through the viewer seam: it joins
// (the tables, the current group from its key frame, then the live flow in
// one bounded queue) and hands the queued MPEG-TS bytes to an HlsPackager on
// its own thread. The service's worker only queues shared buffers for it,
// as for every viewer, and the packager never runs on the worker.
//
// It ends when the stream ends (the window's playlist gets its end), when
// its queue is cut, or on Stop.
//
// Thread-safety: Start, Stop and the destructor from the owner's threads,
// never from `done`; Wake from any thread.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HlsPackager.h"
#include "HlsWindow.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {

class HlsFeed : public ViewerWriter,
                public std::enable_shared_from_this<HlsFeed> {
 public:
  // `done` runs on the feed's thread as its last act, with a line for the
  // log (empty when there is nothing to say); it must not destroy the feed.
  HlsFeed(std::shared_ptr<HlsWindow> window, int width, int height,
          std::function<void(const std::string& summary)> done);
  // Stops and joins the thread.
  ~HlsFeed() override;
  HlsFeed(const HlsFeed&) = delete;
  HlsFeed& operator=(const HlsFeed&) = delete;

  // Joins `viewer`, whose stream was decided live, on the feed's own thread
  // and packages until the stream ends. Once.
  void Start(std::unique_ptr<LiveViewer> viewer);
  void Stop();
  bool Finished() const { return finished_.load(); }
  const std::shared_ptr<HlsWindow>& Window() const { return window_; }

  void Wake() override;

 private:
  void Main(std::unique_ptr<LiveViewer> viewer);

  std::shared_ptr<HlsWindow> window_;
  HlsPackager packager_;
  std::function<void(const std::string&)> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_
