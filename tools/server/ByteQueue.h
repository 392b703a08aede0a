// ByteQueue: the bytes of one incoming MPEG-TS body, handed from the
// connection that receives them to the thread that demuxes them.
//
// It is bounded: Push reports when the queue holds MaxBytes or more, and
// the connection then stops reading from its socket until the reader has
// taken enough for `resume` to be called, so a publisher faster than the
// demuxer is slowed by TCP instead of filling memory.
//
// Thread-safety: every operation may be called from any thread. Read blocks
// until bytes arrive or the queue ends; `resume` is called on the reading
// thread without the queue's lock held, and must not block.

#ifndef HALVEX_TOOLS_SERVER_BYTE_QUEUE_H_
#define HALVEX_TOOLS_SERVER_BYTE_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Halvex {
namespace Server {

class ByteQueue {
 public:
  explicit ByteQueue(size_t maxBytes);

  // Appends a copy of the bytes. Returns false once the queue holds its
  // bound or more: the caller pauses and waits for its resume callback. A
  // push after Finish is ignored.
  bool Push(const unsigned char* data, size_t size);
  // The same for the whole of `bytes`, which is left empty: into an empty
  // queue its buffer is taken as it is (the queue's own, empty, given
  // back), so the usual push, to a reader that keeps up, copies nothing.
  bool Push(std::vector<unsigned char>& bytes);
  // Called on the reader's thread when the queue has drained to half its
  // bound after a Push returned false. Finish and Abort drop it, so it may
  // own the connection that pushes.
  void SetResume(std::function<void()> resume);

  // The body ended: cleanly (all of it arrived) or not (the connection
  // broke, timed out or the server stops). The reader gets what is queued,
  // then the end.
  void Finish(bool clean);
  // Ends at once: the reader's next Read returns 0 and queued bytes are
  // dropped. For a server that stops.
  void Abort();

  // Copies up to `size` bytes into `out`; blocks while the queue is empty
  // and not ended. 0 once it has ended and everything was read.
  size_t Read(unsigned char* out, size_t size);
  // The same, waiting no later than `until`: 0 with `timedOut` set when
  // nothing came by then.
  size_t ReadUntil(unsigned char* out, size_t size,
                   std::chrono::steady_clock::time_point until, bool& timedOut);
  // The same into `out`, which is left holding just the bytes read: when
  // they are all the queue held, its buffer is taken as it is (and `out`'s
  // given to the queue), so a reader that keeps up copies nothing.
  size_t ReadInto(std::vector<unsigned char>& out, size_t size,
                  std::chrono::steady_clock::time_point until, bool& timedOut);
  // Whether the end was clean; meaningful once Read returned 0.
  bool EndedCleanly() const;

  uint64_t BytesPushed() const;

 private:
  // Both pushes; `whole`, if given, holds `data` and may be
  // swapped in.
  bool Append(const unsigned char* data, size_t size,
              std::vector<unsigned char>* whole);

  // Waits, holding `hold`, for bytes or the end (no later than `until`).
  // False if it timed out.
  bool AwaitReadable(std::unique_lock<std::mutex>& hold,
                     std::chrono::steady_clock::time_point until);
  // After `copied` bytes were taken, with the lock held: the buffer kept or
  // given back, and the connection's resume if the queue drained enough.
  void Consumed(size_t copied, std::function<void()>& resume);

  const size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  // The queued bytes are bytes_[readAt_, end): one buffer that keeps its
  // room between pushes, so that a push allocates nothing in the usual case
  // of a reader that keeps up.
  std::vector<unsigned char> bytes_;  // guarded by mutex_
  size_t readAt_ = 0;                 // guarded by mutex_
  size_t queued_ = 0;                 // guarded by mutex_
  uint64_t pushed_ = 0;               // guarded by mutex_
  bool ended_ = false;                // guarded by mutex_
  bool clean_ = false;                // guarded by mutex_
  bool paused_ = false;               // guarded by mutex_
  std::function<void()> resume_;      // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_BYTE_QUEUE_H_
