#include "ByteQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Halvex {
namespace Server {
namespace {

constexpr size_t KeptBytes = 1024 * 1024;

}  // namespace

ByteQueue::ByteQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

bool ByteQueue::Push(const unsigned char* data, size_t size) {
  bool wake = false;
  bool below = true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return true;
    if (size > 0) {
      // Only a reader that found nothing is waiting.
      wake = queued_ == 0;
      // What was read goes once it is most of the buffer: each byte is
      // moved at most once more.
      if (readAt_ > 0 && readAt_ >= bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(readAt_));
        readAt_ = 0;
      }
      bytes_.insert(bytes_.end(), data, data + size);
      queued_ += size;
      pushed_ += size;
    }
    if (queued_ >= maxBytes_) {
      paused_ = true;
      below = false;
    }
  }
  if (wake) readable_.notify_one();
  return below;
}

void ByteQueue::SetResume(std::function<void()> resume) {
  std::lock_guard<std::mutex> hold(mutex_);
  resume_ = std::move(resume);
}

void ByteQueue::Finish(bool clean) {
  std::function<void()> resume;
  std::lock_guard<std::mutex> hold(mutex_);
  resume.swap(resume_);  // released after the lock, below
  if (ended_) return;
  ended_ = true;
  clean_ = clean;
  readable_.notify_all();
}

void ByteQueue::Abort() {
  std::function<void()> resume;
  std::lock_guard<std::mutex> hold(mutex_);
  resume.swap(resume_);
  std::vector<unsigned char>().swap(bytes_);
  readAt_ = 0;
  queued_ = 0;
  if (!ended_) clean_ = false;
  ended_ = true;
  readable_.notify_all();
}

size_t ByteQueue::Read(unsigned char* out, size_t size) {
  bool timedOut = false;
  return ReadUntil(out, size, std::chrono::steady_clock::time_point::max(),
                   timedOut);
}

size_t ByteQueue::ReadUntil(unsigned char* out, size_t size,
                            std::chrono::steady_clock::time_point until,
                            bool& timedOut) {
  std::function<void()> resume;
  size_t copied = 0;
  timedOut = false;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    const auto readable = [this] { return queued_ > 0 || ended_; };
    if (until == std::chrono::steady_clock::time_point::max()) {
      readable_.wait(hold, readable);
    } else if (!readable_.wait_until(hold, until, readable)) {
      timedOut = true;
      return 0;
    }
    copied = std::min(size, queued_);
    if (copied > 0) std::memcpy(out, bytes_.data() + readAt_, copied);
    readAt_ += copied;
    queued_ -= copied;
    if (queued_ == 0) {
      // Empty again: a buffer grown by a reader that fell behind is given
      // back, the usual one kept.
      if (bytes_.capacity() > KeptBytes) {
        std::vector<unsigned char>().swap(bytes_);
      } else {
        bytes_.clear();
      }
      readAt_ = 0;
    }
    if (paused_ && queued_ <= maxBytes_ / 2 && !ended_) {
      paused_ = false;
      resume = resume_;
    }
  }
  if (resume) resume();
  return copied;
}

bool ByteQueue::EndedCleanly() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return clean_;
}

uint64_t ByteQueue::BytesPushed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pushed_;
}

}  // namespace Server
}  // namespace Halvex
