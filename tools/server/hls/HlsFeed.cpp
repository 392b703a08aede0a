#include "HlsFeed.h"

#include <utility>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

constexpr size_t TakeBytes = 1024 * 1024;

}  // namespace

HlsFeed::HlsFeed(std::shared_ptr<HlsWindow> window, int width, int height,
                 size_t queueBytes, std::function<void(const std::string&)> done)
    : window_(window),
      packager_(std::move(window), width, height),
      done_(std::move(done)) {
  std::shared_ptr<Signal> signal = signal_;
  queue_ = std::make_shared<ViewerQueue>(queueBytes, [signal] { signal->Raise(); });
}

HlsFeed::~HlsFeed() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void HlsFeed::Start() { thread_ = std::thread([this] { Main(); }); }

void HlsFeed::Stop() {
  stopping_.store(true);
  signal_->Raise();
}

void HlsFeed::Signal::Raise() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    woken = true;
  }
  wake.notify_one();
}

void HlsFeed::Main() {
  std::vector<Chunk> chunks;
  ViewerQueue::State state = ViewerQueue::State::Joining;
  while (!stopping_.load()) {
    chunks.clear();
    state = queue_->Take(chunks, TakeBytes);
    for (const Chunk& chunk : chunks) packager_.Feed(chunk.data, chunk.size);
    if (state == ViewerQueue::State::Cut) break;
    if (!chunks.empty()) continue;
    if (state == ViewerQueue::State::Ended) break;
    std::unique_lock<std::mutex> hold(signal_->mutex);
    signal_->wake.wait(hold, [this] { return signal_->woken; });
    signal_->woken = false;
  }
  packager_.Finish();
  std::string summary = "hls: " + std::to_string(packager_.DroppedUnits()) + " units dropped";
  if (!packager_.LastError().empty()) summary += "; last error: " + packager_.LastError();
  if (state == ViewerQueue::State::Cut) summary += "; the feed fell behind and was cut";
  finished_.store(true);
  if (done_) done_(summary);
}

}  // namespace Server
}  // namespace Halvex
