#include "ServerLog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "CpuPin.h"

namespace Halvex {
namespace Server {
namespace {

constexpr char Prefix[] = "livemedia-server: ";

class LogQueue {
 public:
  LogQueue() {
    const StartUnpinned unpinned;
    writer_ = std::thread([this] { Run(); });
    writer_.detach();
  }

  void Push(const std::string& line) {
    std::string text = Prefix + line + "\n";
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (queuedBytes_ + text.size() > MaxQueuedLogBytes) {
        ++dropped_;
        ++droppedTotal_;
        return;
      }
      queuedBytes_ += text.size();
      queued_ += text;
      ++logged_;
    }
    ready_.notify_one();
  }

  uint64_t Dropped() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return droppedTotal_;
  }

  bool Flush(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    const uint64_t target = logged_;
    return written_.wait_for(hold, deadline, [&] {
      return writtenLines_ >= target && dropped_ == 0;
    });
  }

 private:
  // Lines a batch holds: every line queued so far, and then, if any were
  // dropped, the line that says so. Nothing can be queued after a drop
  // until the writer takes the batch (the queue is full), so the note
  // lands where the lines went missing.
  std::string TakeBatch(uint64_t& lines) {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] { return !queued_.empty() || dropped_ > 0; });
    std::string batch;
    batch.swap(queued_);
    queuedBytes_ = 0;
    lines = logged_;
    if (dropped_ > 0) {
      batch += Prefix + std::to_string(dropped_) +
               " log lines dropped: standard error was not read\n";
      dropped_ = 0;
    }
    return batch;
  }

  void Run() {
    // A closed standard error makes write fail with EPIPE here rather than
    // end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      uint64_t lines = 0;
      const std::string batch = TakeBatch(lines);
      WriteAll(batch);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        writtenLines_ = lines;
      }
      written_.notify_all();
    }
  }

  static void WriteAll(const std::string& batch) {
    size_t done = 0;
    while (done < batch.size()) {
      const ssize_t n =
          ::write(STDERR_FILENO, batch.data() + done, batch.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // closed or broken: the batch is lost
      done += static_cast<size_t>(n);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;    // lines or a drop to write
  std::condition_variable written_;  // a batch was written
  std::string queued_;               // guarded by mutex_
  size_t queuedBytes_ = 0;           // guarded by mutex_
  uint64_t dropped_ = 0;             // guarded by mutex_, not yet told
  uint64_t droppedTotal_ = 0;        // guarded by mutex_
  uint64_t logged_ = 0;              // guarded by mutex_, lines queued
  uint64_t writtenLines_ = 0;        // guarded by mutex_
  std::thread writer_;
};

// Never destroyed: the writer may still be stuck in a write when the
// process ends, and must not find its queue gone.
LogQueue& Queue() {
  static LogQueue* queue = new LogQueue;
  return *queue;
}

// At the end of the process, the last lines (why it stopped) get out if
// standard error takes them within the deadline.
struct FlushAtExit {
  ~FlushAtExit() { FlushLog(LogFlushDeadline); }
} flushAtExit;

}  // namespace

void Log(const std::string& line) { Queue().Push(line); }

uint64_t LogLinesDropped() { return Queue().Dropped(); }

bool FlushLog(std::chrono::milliseconds deadline) {
  return Queue().Flush(deadline);
}

}  // namespace Server
}  // namespace Halvex
