/*
 * Passes bytes from a pushing thread to a reading one through a single vector with a read offset,
 * under one mutex. Both pushes meet in Append, which wakes the reader and sets paused_ at the
 * bound. The reads wait in AwaitReadable, take bytes, and let Consumed advance the offset and pick
 * the resume callback, which they call after unlocking. Throughout, queued_ equals bytes_.size() -
 * readAt_. SetResume has to come before a pause can end, or the reader finds no callback to run.
 */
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
  return Append(data, size, nullptr);
}

bool ByteQueue::Push(std::vector<unsigned char>& bytes) {
  const bool below = Append(bytes.data(), bytes.size(), &bytes);
  // After a swap this vector holds the queue's old empty buffer. After a copy, or a push to an
  // ended queue, it still holds the bytes, which go here.
  bytes.clear();
  return below;
}

bool ByteQueue::Append(const unsigned char* data, size_t size,
                       std::vector<unsigned char>* whole) {
  bool wake = false;
  bool below = true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return true;
    if (size > 0) {
      // Only a reader that found nothing is waiting.
      wake = queued_ == 0;
      if (whole != nullptr && queued_ == 0) {
        // Nothing queued: bytes_ is empty, and the caller's buffer is
        // the queue from now on.
        bytes_.swap(*whole);
        readAt_ = 0;
      } else {
        // What was read goes once it is most of the buffer: each byte is
        // moved at most once more.
        if (readAt_ > 0 && readAt_ >= bytes_.size() / 2) {
          // With 1000 bytes held and 600 read, 600 >= 500, so the 400 unread ones move to the
          // front. With 400 read nothing moves yet.
          bytes_.erase(bytes_.begin(),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(readAt_));
          readAt_ = 0;
        }
        bytes_.insert(bytes_.end(), data, data + size);
      }
      queued_ += size;
      pushed_ += size;
    }
    // Tested after the append, so a push is taken whole even when it carries the queue past the
    // bound.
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
  // Declared before the lock, so destroyed after it: if the callback holds the last reference to
  // its connection, that destructor runs without mutex_ held.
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

bool ByteQueue::AwaitReadable(std::unique_lock<std::mutex>& hold,
                              std::chrono::steady_clock::time_point until) {
  const auto readable = [this] { return queued_ > 0 || ended_; };
  // The plain wait avoids wait_until, where a time_point at its maximum can overflow in a clock
  // conversion.
  if (until == std::chrono::steady_clock::time_point::max()) {
    readable_.wait(hold, readable);
    return true;
  }
  return readable_.wait_until(hold, until, readable);
}

void ByteQueue::Consumed(size_t copied, std::function<void()>& resume) {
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
  // Waiting for half the bound keeps the pusher from stopping and starting at every read: with a
  // bound of 1000 it pauses at 1000 and resumes at 500. The callback is copied, not moved, since a
  // later pause needs it again.
  if (paused_ && queued_ <= maxBytes_ / 2 && !ended_) {
    paused_ = false;
    resume = resume_;
  }
}

size_t ByteQueue::ReadUntil(unsigned char* out, size_t size,
                            std::chrono::steady_clock::time_point until,
                            bool& timedOut) {
  std::function<void()> resume;
  size_t copied = 0;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    timedOut = !AwaitReadable(hold, until);
    // An ended, empty queue also gives 0, so timedOut is what tells the two apart.
    if (timedOut) return 0;
    copied = std::min(size, queued_);
    if (copied > 0) std::memcpy(out, bytes_.data() + readAt_, copied);
    Consumed(copied, resume);
  }
  if (resume) resume();
  return copied;
}

size_t ByteQueue::ReadInto(std::vector<unsigned char>& out, size_t size,
                           std::chrono::steady_clock::time_point until,
                           bool& timedOut) {
  std::function<void()> resume;
  size_t copied = 0;
  out.clear();
  {
    std::unique_lock<std::mutex> hold(mutex_);
    timedOut = !AwaitReadable(hold, until);
    if (timedOut) return 0;
    copied = std::min(size, queued_);
    // readAt_ must be 0, or `out` would begin with bytes already read.
    if (copied > 0 && copied == queued_ && readAt_ == 0) {
      // The whole buffer is the bytes read; `out`'s empty one is the
      // queue's now.
      out.swap(bytes_);
    } else if (copied > 0) {
      const unsigned char* from = bytes_.data() + readAt_;
      out.assign(from, from + copied);
    }
    Consumed(copied, resume);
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
