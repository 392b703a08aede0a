// SourceScan: reads a body's bytes on their way to the demuxer, as FLV
// tags or MPEG-TS packets, for two things the demuxer does not offer.
//
// Where the stream's parameters are known: the offset in the body after
// which the demuxer has what it needs to describe every track (FLV: the
// video's first key frame after its sequence header, and each announced
// track's first frame; MPEG-TS: the tables, then the end of the video's
// first key frame and of each audio's first frame). The ingest ends its
// analysis there instead of waiting out a fixed window.
//
// A bound on one access unit: an FLV tag, or a PID's PES, that grows past
// `maxUnitBytes` and a slack is cut out of the bytes the demuxer gets (the
// whole tag, or the rest of that PID's PES), so the demuxer never gathers
// much more than that for one frame. Cut units are counted. The slack
// leaves the exact limit to the ingest, after the demuxer: a PES may hold
// a few audio frames, and a tag or PES has headers of its own.
//
// Bytes that are neither (the scanner never found its framing) pass
// unchanged: the demuxer refuses them within its probe.
//
// Thread-safety: none; one instance per ingest, on its thread.

#ifndef HALVEX_TOOLS_SERVER_SOURCE_SCAN_H_
#define HALVEX_TOOLS_SERVER_SOURCE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace Halvex {
namespace Server {

class SourceScan {
 public:
  static constexpr int64_t Unknown = -1;
  // The PIDs a transport stream's tables may name that are followed.
  static constexpr size_t MaxTrackedPids = 16;

  // What a tag or PES may hold beyond the access unit limit.
  static constexpr size_t SlackBytes = 64 * 1024;

  explicit SourceScan(size_t maxUnitBytes)
      : maxUnitBytes_(maxUnitBytes + SlackBytes) {}

  // Scans `size` bytes at `data`, the next of the body, and appends to
  // `out` what is not cut. A tag's or packet's start may be held until the
  // next call completes it.
  void Filter(const unsigned char* data, size_t size,
              std::vector<unsigned char>& out);

  // The body offset (of the bytes handed on) by which every track's
  // parameters have been sent, or Unknown while they have not.
  int64_t ReadyAt() const { return readyAt_; }
  // Access units cut for passing the bound.
  uint64_t CutUnits() const { return cutUnits_; }

 private:
  enum class Framing { Undecided, Flv, Ts, Neither };
  struct Track {
    bool video = false;
    bool audio = false;
    size_t unitBytes = 0;     // of the PES being gathered
    bool cutting = false;     // the PES being gathered is cut
    bool started = false;     // a PES began (for audio: the first)
    bool keyStarted = false;  // video: a key frame's PES began
    int followers = 0;        // PES starts after its first unit began
    bool done = false;        // its first needed unit ended
  };

  void FilterFlv(const unsigned char* data, size_t size,
                 std::vector<unsigned char>& out);
  void FilterTs(const unsigned char* data, size_t size,
                std::vector<unsigned char>& out);
  void Keep(const unsigned char* data, size_t size,
            std::vector<unsigned char>& out);
  // One FLV tag's header, complete in `header_`.
  void FlvTagHeader();
  // One transport packet, complete in `packet_`: kept (true) or cut.
  bool TsPacket();
  void TsTable(uint16_t pid, const unsigned char* payload, size_t size);
  void TsPes(Track& track, const unsigned char* payload, size_t size);
  void MarkReady();

  const size_t maxUnitBytes_;
  Framing framing_ = Framing::Undecided;
  int64_t handed_ = 0;  // bytes handed on so far
  int64_t readyAt_ = Unknown;
  uint64_t cutUnits_ = 0;

  // FLV: the file header's tracks, and the tag being passed.
  bool flvAudio_ = false;
  bool flvVideo_ = false;
  bool flvSequence_ = false;  // the video's sequence header went by
  bool flvKey_ = false;       // its first key frame went by
  bool flvAudioSeen_ = false;
  size_t skip_ = 0;                    // file header bytes still to pass
  std::vector<unsigned char> header_;  // the tag header being gathered
  size_t tagLeft_ = 0;                 // bytes of the tag (and its size) left
  bool tagCut_ = false;
  bool tagEndsReady_ = false;  // the tag's end makes the stream ready

  // MPEG-TS: the packet being gathered, and what the tables name.
  std::vector<unsigned char> packet_;
  int pmtPid_ = -1;
  bool pmtSeen_ = false;
  std::map<uint16_t, Track> tracks_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SOURCE_SCAN_H_
