#include "ByteQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Numbered(size_t from, size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>((from + i) * 7 + (from + i) / 251);
  return bytes;
}

// Pushes and reads of every size interleaved, by pointer or by buffer: the
// bytes come out whole and in order, whatever part of the buffer was read
// when the next push came, and whether a buffer was taken as it is (an
// empty queue, a read of all it holds) or copied.
TEST(ByteQueue, BytesComeOutInOrderAcrossPartialReads) {
  struct Case {
    size_t push;
    size_t read;
    bool buffers;  // Push(vector) and ReadInto
  };
  for (const Case& step :
       {Case{1, 1, false}, Case{100, 7, false}, Case{7, 100, false},
        Case{5000, 4096, false}, Case{4096, 5000, false}, Case{3, 64, false},
        Case{1, 1, true}, Case{100, 7, true}, Case{7, 100, true},
        Case{5000, 4096, true}, Case{4096, 5000, true}, Case{3, 64, true}}) {
    SCOPED_TRACE(std::to_string(step.push) + " in, " +
                 std::to_string(step.read) + " out" +
                 (step.buffers ? ", by buffer" : ""));
    ByteQueue queue(1 << 20);
    const size_t total = 64 * 1024;
    size_t pushed = 0;
    Bytes read;
    Bytes piece(step.read);
    while (read.size() < total) {
      // Two pushes per read for a while, then reads only: the buffer is
      // compacted while it still holds unread bytes, then drained.
      for (int i = 0; i < 2 && pushed < total; ++i) {
        const size_t size = std::min(step.push, total - pushed);
        Bytes bytes = Numbered(pushed, size);
        if (step.buffers) {
          EXPECT_TRUE(queue.Push(bytes));
          EXPECT_TRUE(bytes.empty());
        } else {
          EXPECT_TRUE(queue.Push(bytes.data(), bytes.size()));
        }
        pushed += size;
      }
      size_t got = 0;
      if (step.buffers) {
        bool timedOut = true;
        // Stale bytes in the reader's buffer must not survive the read.
        piece.assign(step.read + 3, 0xEE);
        got = queue.ReadInto(piece, step.read,
                             std::chrono::steady_clock::time_point::max(),
                             timedOut);
        EXPECT_FALSE(timedOut);
        ASSERT_EQ(piece.size(), got);
      } else {
        got = queue.Read(piece.data(), piece.size());
      }
      ASSERT_GT(got, 0u);
      read.insert(read.end(), piece.begin(), piece.begin() + got);
    }
    EXPECT_EQ(read, Numbered(0, total));
    EXPECT_EQ(queue.BytesPushed(), total);
  }
}

// A reader waiting on an empty queue is woken by the next push, however
// many more follow before it runs, and then by the end.
TEST(ByteQueue, AWaitingReaderGetsEachPushAndTheEnd) {
  ByteQueue queue(1 << 20);
  std::atomic<size_t> received{0};
  Bytes read;
  std::thread reader([&] {
    Bytes piece(1000);
    for (;;) {
      const size_t got = queue.Read(piece.data(), piece.size());
      if (got == 0) return;
      read.insert(read.end(), piece.begin(), piece.begin() + got);
      received.fetch_add(got);
    }
  });
  size_t pushed = 0;
  for (size_t size : {size_t{10}, size_t{3000}, size_t{1}, size_t{999}}) {
    const Bytes bytes = Numbered(pushed, size);
    queue.Push(bytes.data(), bytes.size());
    pushed += size;
    // The reader drains the queue before the next push: each push finds it
    // empty and must wake a reader that waits.
    while (received.load() < pushed) std::this_thread::yield();
  }
  queue.Finish(true);
  reader.join();
  EXPECT_EQ(read, Numbered(0, pushed));
  EXPECT_TRUE(queue.EndedCleanly());
}

// At its bound a push says to pause, and the reader's drain to half the
// bound calls the resume once.
TEST(ByteQueue, PausesAtItsBoundAndResumesAtHalf) {
  ByteQueue queue(1000);
  int resumed = 0;
  queue.SetResume([&] { ++resumed; });
  const Bytes bytes = Numbered(0, 600);
  EXPECT_TRUE(queue.Push(bytes.data(), bytes.size()));
  EXPECT_FALSE(queue.Push(bytes.data(), bytes.size()));
  Bytes piece(400);
  EXPECT_EQ(queue.Read(piece.data(), piece.size()), 400u);
  EXPECT_EQ(resumed, 0);  // 800 left, above half
  EXPECT_EQ(queue.Read(piece.data(), piece.size()), 400u);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.Read(piece.data(), piece.size()), 400u);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.BytesPushed(), 1200u);

  // A buffer pushed whole counts against the bound as well.
  Bytes whole = Numbered(0, 1000);
  EXPECT_FALSE(queue.Push(whole));
  bool timedOut = false;
  Bytes out;
  EXPECT_EQ(
      queue.ReadInto(out, 600, std::chrono::steady_clock::now(), timedOut),
      600u);
  EXPECT_EQ(resumed, 2);
}

// A read with a deadline on an empty queue times out and leaves nothing in
// the reader's buffer; a finished queue ends the read at once.
TEST(ByteQueue, ReadIntoTimesOutAndEnds) {
  ByteQueue queue(1000);
  Bytes out(5, 0xEE);
  bool timedOut = false;
  EXPECT_EQ(
      queue.ReadInto(out, 100, std::chrono::steady_clock::now(), timedOut), 0u);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(out.empty());
  queue.Finish(false);
  EXPECT_EQ(
      queue.ReadInto(out, 100, std::chrono::steady_clock::time_point::max(),
                     timedOut),
      0u);
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(queue.EndedCleanly());
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
