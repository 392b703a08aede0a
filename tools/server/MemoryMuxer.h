// MemoryMuxer: a libavformat output context whose bytes go into memory
// rather than a file, for the muxers the server runs once per stream
// (MPEG-TS for viewers, fragmented MP4 for HLS). Whatever the muxer writes
// gathers in Pending() until the owner takes it.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_MEMORY_MUXER_H_
#define HALVEX_TOOLS_SERVER_MEMORY_MUXER_H_

#include <string>
#include <vector>

#include "FfmpegSupport.h"

namespace Halvex {
namespace Server {

class MemoryMuxer {
 public:
  MemoryMuxer() = default;
  ~MemoryMuxer();
  MemoryMuxer(const MemoryMuxer&) = delete;
  MemoryMuxer& operator=(const MemoryMuxer&) = delete;

  // Sets up the muxer `format` ("mpegts", "mp4"). False with `error`.
  // The muxer gets the packets as given: no bitstream filter is inserted.
  bool Open(const char* format, std::string& error);

  AVFormatContext* Format() const { return format_; }
  // Pushes what the I/O layer buffers into Pending().
  void Flush() { avio_flush(io_); }
  std::vector<unsigned char>& Pending() { return pending_; }

 private:
  static int WriteCallback(void* opaque, uint8_t* data, int size);

  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::vector<unsigned char> pending_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_MEMORY_MUXER_H_
