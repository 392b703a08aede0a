// HlsTsReader: turns the MPEG-TS bytes a viewer receives (the PAT and PMT
// first, then whole PES packets of one video and at most one audio stream)
// back into access units with their timestamps, for the HLS packager.
//
// It reads the program tables to find the streams, so it needs nothing
// from the ingest but the bytes every HTTP viewer gets. What it skips: a
// table that does not fit in one transport packet, streams it does not
// package (anything but H.264 or HEVC video and ADTS AAC audio), and a PES
// packet that passes MaxPesBytes or loses a transport packet (continuity
// counter jump): that one unit is dropped, counted, and reading goes on.
// A packet of a stream with the discontinuity_indicator ends the unit
// being gathered there (the old source's last) and marks the next one.
//
// A PES packet is complete when the next one of its stream begins (video
// PES packets have no length), so a unit comes out one unit late.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_TS_READER_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_TS_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Halvex {
namespace Server {

enum class HlsCodec { None, H264, Hevc, Aac };

struct HlsUnit {
  bool video = false;
  int64_t pts = -1;  // 90 kHz, 33 bits as sent; -1 if absent
  int64_t dts = -1;  // the PTS where the PES has no DTS
  std::vector<unsigned char> data;
  // The first unit of its stream after a discontinuity_indicator: a new
  // source (a publisher that came back) begins with it.
  bool discontinuity = false;
};

class HlsTsReader {
 public:
  // A PES packet (one access unit) larger than this is dropped.
  static constexpr size_t MaxPesBytes = 8 * 1024 * 1024;

  using Sink = std::function<void(HlsUnit&&)>;

  // Bytes of the flow, in order, cut anywhere.
  void Feed(const unsigned char* data, size_t size, const Sink& sink);
  // Hands out the units still being gathered (the flow ended).
  void Flush(const Sink& sink);

  HlsCodec VideoCodec() const { return videoCodec_; }
  HlsCodec AudioCodec() const { return audioCodec_; }
  uint64_t DroppedUnits() const { return dropped_; }

 private:
  struct Pes {
    int pid = -1;
    bool video = false;
    bool gathering = false;
    int continuity = -1;
    bool afterDiscontinuity = false;  // the next unit out begins a source
    std::vector<unsigned char> bytes;
  };

  void Packet(const unsigned char* packet, const Sink& sink);
  void ReadPat(const unsigned char* payload, size_t size);
  void ReadPmt(const unsigned char* payload, size_t size);
  void Complete(Pes& pes, const Sink& sink);
  Pes* PesOf(int pid);
  // A packet of `pid` carried the discontinuity_indicator.
  void NewSource(int pid, const Sink& sink);

  std::vector<unsigned char> pending_;
  int pmtPid_ = -1;
  HlsCodec videoCodec_ = HlsCodec::None;
  HlsCodec audioCodec_ = HlsCodec::None;
  Pes video_;
  Pes audio_;
  uint64_t dropped_ = 0;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_TS_READER_H_
