// JoinAudio: the audio a stream's hub keeps for joiners, because the
// service buffers only video.
//
// It holds every audio packet from the one that sounds while the current
// group's key frame is shown on: the last that starts at or before the key
// frame's presentation time. With B-frames that time is later than the key
// frame's decoding time, and audio kept from the decoding time would start
// a recording that much before its first picture; a long audio packet may
// also start before the key frame is decoded and still cover its picture.
// Audio a publisher sends in bursts after the key frame counts all the
// same. The audio is bounded in bytes (past the bound the oldest goes), and
// what ends before the picture goes when a key frame starts the next
// group. Interleave hands a joiner that audio merged with the fetched
// group.
//
// Thread-safety: one thread at a time; StreamHub holds its mutex around
// every call.

#ifndef HALVEX_TOOLS_SERVER_JOIN_AUDIO_H_
#define HALVEX_TOOLS_SERVER_JOIN_AUDIO_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ServerPacket.h"

namespace Halvex {
namespace Server {

// The time a packet is shown, in 90 kHz units: its decoding time plus the
// distance from its PES header's DTS to its PTS. The decoding time alone
// when its first transport packet starts no PES with both, or the distance
// is past MaxPresentationDelay90k; UnknownTime with an unknown decoding time.
int64_t PresentationTime(const Stream& packet);

// Further than a muxer reorders frames (some 10 s): a header that says more
// is not believed.
constexpr int64_t MaxPresentationDelay90k = 900000;

class JoinAudio {
 public:
  explicit JoinAudio(size_t maxBytes) : maxBytes_(maxBytes) {}

  // An audio packet the hub forwarded.
  void Keep(const SharedPacket& packet);
  // A key frame starts the next group: the audio that ends before its
  // picture goes.
  void Restart(const Stream& keyFrame);
  // No group to join (or the stream ended): nothing is kept.
  void Clear();

  // The group `video` (oldest first, from its key frame) with the kept
  // audio from the one that covers the group's first picture on, merged by
  // decoding time (a video and
  // an audio packet of the same time: the video first, so that a client
  // that drops its probe's first complete packet drops audio). An empty
  // group gets no audio.
  std::vector<SharedPacket> Interleave(std::vector<SharedPacket> video) const;

  size_t Packets() const { return kept_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  void DropFront();
  // Drops the kept audio that ends by `picture`.
  void DropBefore(int64_t picture);
  // Where kept packet `at` ends: where the next one starts, or for the
  // newest, two of the latest steps on (the muxer may have merged two
  // frames); UnknownTime when that cannot be told.
  int64_t EndOf(size_t at) const;
  // The first kept packet that does not end by `picture`.
  size_t FirstCovering(int64_t picture) const;

  const size_t maxBytes_;
  std::deque<SharedPacket> kept_;
  size_t bytes_ = 0;               // of the kept packets' TS payloads
  int64_t picture_ = UnknownTime;  // the group's key frame is shown
  int64_t lastDts_ = UnknownTime;  // of the latest audio packet
  int64_t step_ = 0;               // between the latest two
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_JOIN_AUDIO_H_
