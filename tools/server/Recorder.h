// Recorder: writes published streams to files, DIR/NAME/YYYYmmdd-HHMMSS.ts
// (UTC, the time the file was opened), each holding the bytes a viewer
// gets: the stream's PAT and PMT, then every packet from a key frame on.
//
// A file starts at a key frame: the stream's first, then one every segment
// (measured in the stream's decoding time, or by the clock where the
// publisher sent none), so every file decodes from its first byte. The
// audio forwarded before the stream's first key frame goes into the first
// file, after the tables, before that key frame. A new
// publish of the name is a new recording and a new file. Two files of a
// stream opened within the same second get "-2", "-3", ... before ".ts".
//
// The hub hands each packet to the stream's Recording (a PacketTap) on the
// service's worker; it only queues the shared buffer. One writer thread of
// the recorder's own writes every recording's queue. Each queue is bounded
// in bytes: a packet that would pass the bound is dropped, and so is every
// packet up to the next key frame, where a new file starts; the file before
// ends at a whole packet and still decodes. Such an overflow and its
// dropped packets are counted. A write error (a full disk) ends that
// recording: it is logged and counted, and the stream goes on unrecorded
// until its publisher starts again.
//
// Paths: DIR is opened once, at Open; everything below it is reached with
// openat from that descriptor, by the stream's checked name only. A NAME
// that is a symbolic link, or a file that exists already, is never
// followed or overwritten (O_NOFOLLOW, O_EXCL).
//
// Thread-safety: every operation may be called from any thread. The
// recorder must outlive no one: recordings still held after it is
// destroyed ignore what they are given.

#ifndef HALVEX_TOOLS_SERVER_RECORDER_H_
#define HALVEX_TOOLS_SERVER_RECORDER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PacketTap.h"

namespace Halvex {
namespace Server {

struct RecorderCounters {
  std::atomic<uint64_t> recording{0};       // recordings with a file open now
  std::atomic<uint64_t> files{0};           // files opened
  std::atomic<uint64_t> bytes{0};           // bytes written
  std::atomic<uint64_t> errors{0};          // recordings ended by an error
  std::atomic<uint64_t> overflows{0};       // queues that passed their bound
  std::atomic<uint64_t> droppedPackets{0};  // packets an overflow left out
};

class Recorder {
 public:
  struct Settings {
    std::string directory;
    double segmentSeconds = 600;
    // A POSIX extended regular expression a name must match as a whole;
    // empty for every name.
    std::string names;
    size_t queueBytes = 16 * 1024 * 1024;  // per recording
    // One line per event (file opened, error); the stream's name is in it.
    std::function<void(const std::string&)> log;
  };

  // Opens DIR and checks that a file can be made in it; null with a
  // one-line `error` if it cannot, or if `names` is no regular expression.
  static std::unique_ptr<Recorder> Open(Settings settings, std::string& error);

  // Writes what is queued, closes every file, and joins the writer.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Whether `name` is to be recorded.
  bool Picks(const std::string& name) const;

  // A recording of one publish of `name`, to be fed with its packets; its
  // files start with `header` (the stream's PAT and PMT). Null if the name
  // is not picked or not a valid stream name. Nothing is opened until the
  // first key frame.
  std::shared_ptr<PacketTap> Start(
      const std::string& name,
      std::shared_ptr<const std::vector<unsigned char>> header);

  // Waits until every packet handed over so far is written and every
  // ended recording's file closed, at most `limit`; false on time-out.
  bool WaitWritten(std::chrono::milliseconds limit);

  const RecorderCounters& Counters() const;

  struct Core;

 private:
  explicit Recorder(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RECORDER_H_
