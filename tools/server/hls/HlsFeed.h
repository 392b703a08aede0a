// HlsFeed: the thread that packages one publisher's stream for HLS. It is a
// viewer of the stream like any other: its ViewerQueue is subscribed and
// joined by whoever starts it (the viewer seam), and the feed takes the
// queued MPEG-TS bytes on its own thread and hands them to an HlsPackager.
// The service's worker only queues shared buffers, as for every viewer.
//
// It ends when the stream ends (the window's playlist gets its end) or the
// queue is cut; Stop ends it early (the server stops).
//
// Thread-safety: Start, Stop and the destructor from one owner thread; the
// queue's own operations from any thread.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HlsPackager.h"
#include "HlsWindow.h"
#include "ViewerQueue.h"

namespace Halvex {
namespace Server {

class HlsFeed {
 public:
  // `queueBytes` bounds the feed's queue as a viewer's; `done` runs on the
  // feed's thread as its last act, with the packager's summary.
  HlsFeed(std::shared_ptr<HlsWindow> window, int width, int height, size_t queueBytes,
          std::function<void(const std::string& summary)> done);
  // Stops and joins the thread.
  ~HlsFeed();
  HlsFeed(const HlsFeed&) = delete;
  HlsFeed& operator=(const HlsFeed&) = delete;

  // The queue to subscribe and join.
  const std::shared_ptr<ViewerQueue>& Queue() const { return queue_; }
  const std::shared_ptr<HlsWindow>& Window() const { return window_; }

  void Start();
  void Stop();
  bool Finished() const { return finished_.load(); }

 private:
  // Shared with the queue's wake, which may outlive the feed in the hub's
  // viewer list until the hub lets the queue go.
  struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;  // guarded by mutex
    void Raise();
  };

  void Main();

  std::shared_ptr<HlsWindow> window_;
  HlsPackager packager_;
  std::function<void(const std::string&)> done_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::shared_ptr<ViewerQueue> queue_;
  std::thread thread_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_FEED_H_
