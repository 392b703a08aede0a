#include "JoinAudio.h"

#include <utility>

namespace Halvex {
namespace Server {
namespace {

int64_t DtsOf(const Stream& packet) {
  PacketMarks marks;
  ReadMarks(&packet, marks);
  return marks.dts90k;
}

// Whether a packet of time `dts` is earlier than `from`; a packet or a
// start of unknown time is never judged early.
bool Before(int64_t dts, int64_t from) {
  return dts != UnknownTime && from != UnknownTime && dts < from;
}

}  // namespace

void JoinAudio::Keep(const SharedPacket& packet) {
  // Audio from before the group could not be played with it. Audio that
  // comes before any group is kept too: the observer may show a pass's
  // audio before the video whose key frame starts the group, and that key
  // frame trims it.
  if (Before(DtsOf(*packet), groupFirstDts_)) return;
  kept_.push_back(packet);
  bytes_ += TsSize(*packet);
  while (bytes_ > maxBytes_ && !kept_.empty()) DropFront();
}

void JoinAudio::Restart(const Stream& keyFrame) {
  const int64_t dts = DtsOf(keyFrame);
  groupFirstDts_ = dts;
  // A key frame of unknown time leaves nothing to judge by: start afresh.
  if (dts == UnknownTime) return Clear();
  while (!kept_.empty() && Before(DtsOf(*kept_.front()), dts)) DropFront();
}

void JoinAudio::Clear() {
  kept_.clear();
  bytes_ = 0;
}

void JoinAudio::DropFront() {
  bytes_ -= TsSize(*kept_.front());
  kept_.pop_front();
}

std::vector<SharedPacket> JoinAudio::Interleave(
    std::vector<SharedPacket> video) const {
  if (video.empty()) return video;
  const int64_t from = DtsOf(*video.front());
  std::vector<SharedPacket> joined;
  joined.reserve(video.size() + kept_.size());
  auto next = kept_.begin();
  while (next != kept_.end() && Before(DtsOf(**next), from)) ++next;
  for (SharedPacket& packet : video) {
    const int64_t dts = DtsOf(*packet);
    while (next != kept_.end() && Before(DtsOf(**next), dts)) {
      joined.push_back(*next++);
    }
    joined.push_back(std::move(packet));
  }
  joined.insert(joined.end(), next, kept_.end());
  return joined;
}

}  // namespace Server
}  // namespace Halvex
