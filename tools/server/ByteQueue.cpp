#include "ByteQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Halvex {
namespace Server {

ByteQueue::ByteQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

bool ByteQueue::Push(const unsigned char* data, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (ended_) return true;
  if (size > 0) {
    chunks_.emplace_back(data, data + size);
    queued_ += size;
    pushed_ += size;
    readable_.notify_one();
  }
  if (queued_ >= maxBytes_) {
    paused_ = true;
    return false;
  }
  return true;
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
  chunks_.clear();
  frontOffset_ = 0;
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
    while (copied < size && !chunks_.empty()) {
      std::vector<unsigned char>& front = chunks_.front();
      const size_t take = std::min(size - copied, front.size() - frontOffset_);
      std::memcpy(out + copied, front.data() + frontOffset_, take);
      copied += take;
      frontOffset_ += take;
      queued_ -= take;
      if (frontOffset_ == front.size()) {
        chunks_.pop_front();
        frontOffset_ = 0;
      }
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
