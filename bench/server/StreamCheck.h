// StreamCheck: what the fan-out reader checks in the bytes one viewer
// receives, without any socket: the HTTP chunked framing, the MPEG-TS
// continuity counters per PID, the FLV tag framing of an RTMP flow, and the
// media clock each carries, so that arrival times can be set against it.
//
// Thread-safety: none; each viewer owns its checkers and feeds them from one
// thread.

#ifndef HALVEX_BENCH_SERVER_STREAMCHECK_H
#define HALVEX_BENCH_SERVER_STREAMCHECK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace HalvexBench {

// Undoes HTTP/1.1 chunked transfer coding. Feed() hands the body bytes it
// finds to the sink and returns false once the framing is broken (a size
// line that is not hexadecimal or longer than any sane one, a chunk not
// followed by CRLF); Finished() turns true at the last, empty chunk.
class ChunkedDecoder {
 public:
  using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
  bool Feed(const std::uint8_t* data, std::size_t size, const Sink& sink);
  bool Finished() const { return state_ == State::Done; }

 private:
  enum class State {
    Size,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    Trailer,
    Done
  };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
  int trailerLineBytes_ = 0;
};

// Follows a transport stream cut at arbitrary byte boundaries. Counts the
// packets, the continuity errors (a packet with payload whose counter is not
// the previous one plus one, and not a single repeat, on a PID whose last
// packet did not flag a discontinuity) and the bytes skipped to find sync.
// Every PCR it meets, or failing any PCR the PES timestamps of the first PID
// that carries them, goes to the clock callback in seconds.
class TsMonitor {
 public:
  using ClockSink = std::function<void(double mediaSeconds)>;
  explicit TsMonitor(ClockSink clock) : clock_(std::move(clock)) {
    lastCounter_.fill(-1);
  }
  void Feed(const std::uint8_t* data, std::size_t size);

  std::uint64_t Packets() const { return packets_; }
  std::uint64_t ContinuityErrors() const { return continuityErrors_; }
  std::uint64_t SkippedBytes() const { return skippedBytes_; }

 private:
  void Packet(const std::uint8_t* packet);
  ClockSink clock_;
  std::array<std::uint8_t, 188> partial_{};
  std::size_t partialSize_ = 0;
  std::array<std::int8_t, 8192> lastCounter_{};
  std::uint64_t packets_ = 0;
  std::uint64_t continuityErrors_ = 0;
  std::uint64_t skippedBytes_ = 0;
  bool sawPcr_ = false;
  int ptsPid_ = -1;
};

// Follows the FLV byte stream librtmp's RTMP_Read produces: the 9-byte file
// header, then tags each followed by the size of the tag before it. Counts
// framing errors (a previous-tag size that does not match, an unknown tag
// type) and video tags whose timestamp goes backwards; the timestamps of
// video tags go to the clock callback in seconds. After a framing error it
// stops, as nothing after it can be trusted.
class FlvMonitor {
 public:
  using ClockSink = std::function<void(double mediaSeconds)>;
  explicit FlvMonitor(ClockSink clock) : clock_(std::move(clock)) {}
  void Feed(const std::uint8_t* data, std::size_t size);

  std::uint64_t Tags() const { return tags_; }
  std::uint64_t Errors() const { return errors_; }

 private:
  bool Step();
  ClockSink clock_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool headerDone_ = false;
  bool broken_ = false;
  std::int64_t lastVideoMs_ = -1;
  std::uint64_t tags_ = 0;
  std::uint64_t errors_ = 0;
};

}  // namespace HalvexBench

#endif
