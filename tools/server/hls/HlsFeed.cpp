#include "HlsFeed.h"

#include <utility>
#include <vector>

#include "CpuPin.h"

namespace Halvex {
namespace Server {
namespace {

constexpr size_t TakeBytes = 1024 * 1024;

}  // namespace

HlsFeed::HlsFeed(std::shared_ptr<HlsWindow> window, int width, int height,
                 std::function<void(const std::string&)> done)
    : window_(window),
      packager_(std::move(window), width, height),
      done_(std::move(done)) {}

HlsFeed::~HlsFeed() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void HlsFeed::Start(std::unique_ptr<LiveViewer> viewer) {
  // Started on the ingest that made the stream live, which may be kept to
  // its network thread's CPU: the packager is not.
  const StartUnpinned unpinned;
  thread_ = std::thread(
      [this, place = std::move(viewer)]() mutable { Main(std::move(place)); });
}

void HlsFeed::Stop() {
  stopping_.store(true);
  Wake();
}

void HlsFeed::Wake() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

void HlsFeed::Main(std::unique_ptr<LiveViewer> viewer) {
  Refusal refusal = Refusal::NotFound;
  std::string summary;
  ViewerQueue::State state = ViewerQueue::State::Joining;
  if (!viewer->Join(true, weak_from_this(), refusal)) {
    summary = "hls: the stream ended before the packager joined it";
  } else {
    std::vector<Chunk> chunks;
    while (!stopping_.load()) {
      chunks.clear();
      state = viewer->Take(chunks, TakeBytes);
      for (const Chunk& chunk : chunks) packager_.Feed(chunk.data, chunk.size);
      if (state == ViewerQueue::State::Cut) {
        viewer->CutSlow();
        break;
      }
      if (!chunks.empty()) continue;
      if (state == ViewerQueue::State::Ended) break;
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return woken_; });
      woken_ = false;
    }
    // A clean run says nothing: the publish has its own lines already.
    if (packager_.DroppedUnits() > 0 || !packager_.LastError().empty() ||
        state == ViewerQueue::State::Cut) {
      summary =
          "hls: " + std::to_string(packager_.DroppedUnits()) + " units dropped";
      if (!packager_.LastError().empty())
        summary += "; last error: " + packager_.LastError();
      if (state == ViewerQueue::State::Cut)
        summary += "; the packager fell behind and was cut";
    }
  }
  packager_.Finish();
  // Leaves the stream (and the viewer count) on this thread, its writer's.
  viewer.reset();
  finished_.store(true);
  if (done_) done_(summary);
}

}  // namespace Server
}  // namespace Halvex
