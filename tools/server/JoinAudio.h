// JoinAudio: the audio a stream's hub keeps for joiners, because the
// service buffers only video.
//
// It holds every audio packet from the current group's key frame on (by
// decoding time, so that audio a publisher sends in bursts after the key
// frame still counts), bounded in bytes (past the bound the oldest goes),
// and drops what came before when a key frame starts the next group.
// Interleave hands a joiner that audio merged with the fetched group.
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

class JoinAudio {
 public:
  explicit JoinAudio(size_t maxBytes) : maxBytes_(maxBytes) {}

  // An audio packet the hub forwarded.
  void Keep(const SharedPacket& packet);
  // A key frame starts the next group: audio from before it goes.
  void Restart(const Stream& keyFrame);
  // No group to join (or the stream ended): nothing is kept.
  void Clear();

  // The group `video` (oldest first, from its key frame) with the kept
  // audio from the group's start on, merged by decoding time (a video and
  // an audio packet of the same time: the video first, so that a client
  // that drops its probe's first complete packet drops audio). An empty
  // group gets no audio.
  std::vector<SharedPacket> Interleave(std::vector<SharedPacket> video) const;

  size_t Packets() const { return kept_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  void DropFront();

  const size_t maxBytes_;
  std::deque<SharedPacket> kept_;
  size_t bytes_ = 0;  // of the kept packets' TS payloads
  int64_t groupFirstDts_ = UnknownTime;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_JOIN_AUDIO_H_
