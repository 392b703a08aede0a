#include "ViewerQueue.h"

#include <utility>

namespace Halvex {
namespace Server {
namespace {

Chunk ChunkOf(const SharedPacket& packet) {
  return Chunk{packet, TsBytes(*packet), TsSize(*packet)};
}

}  // namespace

ViewerQueue::ViewerQueue(size_t maxBytes, std::function<void()> wake)
    : maxBytes_(maxBytes), wake_(std::move(wake)), splicer_(ServerIdentity()) {}

bool ViewerQueue::WakeIfWaiting() {
  if (!writerWaiting_) return false;
  writerWaiting_ = false;
  return true;
}

void ViewerQueue::CutLocked() {
  state_ = State::Cut;
  queue_.clear();
  queuedBytes_ = 0;
  beforeStart_.clear();
  beforeStartBytes_ = 0;
}

bool ViewerQueue::Enqueue(Chunk chunk) {
  if (chunk.size == 0) return false;
  if (queuedBytes_ + chunk.size > maxBytes_ || queue_.size() >= MaxEntries) {
    CutLocked();
    // Also a writer stuck in a write: it has to close the connection.
    writerWaiting_ = false;
    return true;
  }
  queuedBytes_ += chunk.size;
  queue_.push_back(std::move(chunk));
  return WakeIfWaiting();
}

void ViewerQueue::Judge(const SharedPacket& packet, bool& wake) {
  if (packet->kind == VideoKind) {
    if (splicer_.Live(*packet) != HostKit::LiveVerdict::Next) return;
  } else if (!splicer_.Spliced()) {
    // Audio before the viewer's first video could not be played with it.
    return;
  }
  wake = Enqueue(ChunkOf(packet)) || wake;
}

void ViewerQueue::Live(const SharedPacket& packet) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ == State::Joining) {
      beforeStartBytes_ += TsSize(*packet);
      if (beforeStartBytes_ > maxBytes_ || beforeStart_.size() >= MaxEntries) {
        CutLocked();
        writerWaiting_ = false;
        wake = true;
      } else {
        beforeStart_.push_back(packet);
      }
    } else if (state_ == State::Open) {
      Judge(packet, wake);
    }
  }
  if (wake) wake_();
}

void ViewerQueue::End() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ == State::Joining) {
      endedBeforeStart_ = true;
    } else if (state_ == State::Open) {
      state_ = State::Ended;
      wake = WakeIfWaiting();
    }
  }
  if (wake) wake_();
}

void ViewerQueue::Start(std::shared_ptr<const std::vector<unsigned char>> header,
                        const std::vector<SharedPacket>& group,
                        bool streamHadKeyFrame) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ != State::Joining) return;
    state_ = State::Open;
    StreamList view;
    for (const SharedPacket& packet : group) {
      view.push_back(const_cast<Stream*>(packet.get()));
    }
    splicer_.Start(view, streamHadKeyFrame);
    if (header && !header->empty()) {
      wake = Enqueue(Chunk{header, header->data(), header->size()}) || wake;
    }
    for (const SharedPacket& packet : group) {
      if (state_ != State::Open) break;
      wake = Enqueue(ChunkOf(packet)) || wake;
    }
    while (!beforeStart_.empty() && state_ == State::Open) {
      Judge(beforeStart_.front(), wake);
      beforeStart_.pop_front();
    }
    beforeStart_.clear();
    beforeStartBytes_ = 0;
    if (endedBeforeStart_ && state_ == State::Open) {
      state_ = State::Ended;
      wake = WakeIfWaiting() || wake;
    }
  }
  if (wake) wake_();
}

ViewerQueue::State ViewerQueue::Take(std::vector<Chunk>& out,
                                     size_t maxBytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t taken = 0;
  while (!queue_.empty() && (taken == 0 || taken + queue_.front().size <= maxBytes)) {
    taken += queue_.front().size;
    queuedBytes_ -= queue_.front().size;
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (taken == 0 && (state_ == State::Joining || state_ == State::Open)) {
    writerWaiting_ = true;
  }
  return state_;
}

ViewerQueue::State ViewerQueue::CurrentState() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_;
}

size_t ViewerQueue::QueuedBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queuedBytes_;
}

size_t ViewerQueue::GroupLength() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return splicer_.GroupLength();
}

uint64_t ViewerQueue::SpliceFaults() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return splicer_.Faults().Count();
}

}  // namespace Server
}  // namespace Halvex
