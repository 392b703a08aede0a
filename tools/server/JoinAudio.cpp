#include "JoinAudio.h"

#include <cstddef>
#include <utility>

namespace Halvex {
namespace Server {
namespace {

int64_t DtsOf(const Stream& packet) {
  PacketMarks marks;
  ReadMarks(&packet, marks);
  return marks.dts90k;
}

// Whether something that ends at `end` is over by `time`; what ends or
// happens at an unknown time never is.
bool EndsBy(int64_t end, int64_t time) {
  return end != UnknownTime && time != UnknownTime && end <= time;
}

// Whether a packet of time `dts` is earlier than `from`; a packet or a
// start of unknown time is never judged early.
bool Before(int64_t dts, int64_t from) {
  return dts != UnknownTime && from != UnknownTime && dts < from;
}

// A 33-bit PES timestamp from its five bytes.
int64_t PesTime(const unsigned char* at) {
  return (static_cast<int64_t>((at[0] >> 1) & 0x07) << 30) |
         (static_cast<int64_t>(at[1]) << 22) |
         (static_cast<int64_t>(at[2] >> 1) << 15) |
         (static_cast<int64_t>(at[3]) << 7) | (at[4] >> 1);
}

// PTS minus DTS from the PES header the first transport packet starts; 0
// without both, or when the header does not fit in that packet.
int64_t PresentationDelay(const unsigned char* ts, size_t size) {
  constexpr size_t PacketSize = 188;
  if (size < PacketSize || ts[0] != 0x47 || (ts[1] & 0x40) == 0) return 0;
  const int control = (ts[3] >> 4) & 0x3;
  if (control == 0 || control == 2) return 0;  // no payload
  size_t at = 4;
  if (control == 3) at += 1 + ts[4];
  // The start code, stream id, length, two flag bytes, the header's
  // length, then PTS and DTS: 19 bytes.
  if (at + 19 > PacketSize) return 0;
  const unsigned char* pes = ts + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[6] & 0xc0) != 0x80 ||
      (pes[7] >> 6) != 3 || pes[8] < 10) {
    return 0;
  }
  constexpr int64_t Wrap = int64_t{1} << 33;
  const int64_t delay =
      ((PesTime(pes + 9) - PesTime(pes + 14)) % Wrap + Wrap) % Wrap;
  return delay <= MaxPresentationDelay90k ? delay : 0;
}

}  // namespace

int64_t PresentationTime(const Stream& packet) {
  const int64_t dts = DtsOf(packet);
  if (dts == UnknownTime) return UnknownTime;
  return dts + PresentationDelay(TsBytes(packet), TsSize(packet));
}

void JoinAudio::Keep(const SharedPacket& packet) {
  const int64_t dts = DtsOf(*packet);
  if (dts != UnknownTime && lastDts_ != UnknownTime && dts > lastDts_) {
    step_ = dts - lastDts_;
  }
  lastDts_ = dts;
  // Audio that comes before any group is kept too: the observer may show a
  // pass's audio before the video whose key frame starts the group, and
  // that key frame trims it.
  kept_.push_back(packet);
  bytes_ += TsSize(*packet);
  while (bytes_ > maxBytes_ && !kept_.empty()) DropFront();
  DropBefore(picture_);
}

void JoinAudio::Restart(const Stream& keyFrame) {
  picture_ = PresentationTime(keyFrame);
  // A key frame of unknown time leaves nothing to judge by: start afresh.
  if (picture_ == UnknownTime) return Clear();
  DropBefore(picture_);
}

void JoinAudio::Clear() {
  kept_.clear();
  bytes_ = 0;
}

void JoinAudio::DropFront() {
  bytes_ -= TsSize(*kept_.front());
  kept_.pop_front();
}

void JoinAudio::DropBefore(int64_t picture) {
  for (size_t count = FirstCovering(picture); count > 0; --count) DropFront();
}

int64_t JoinAudio::EndOf(size_t at) const {
  if (at + 1 < kept_.size()) return DtsOf(*kept_[at + 1]);
  const int64_t dts = DtsOf(*kept_[at]);
  if (dts == UnknownTime || step_ == 0) return UnknownTime;
  return dts + 2 * step_;
}

size_t JoinAudio::FirstCovering(int64_t picture) const {
  size_t at = 0;
  while (at < kept_.size() && EndsBy(EndOf(at), picture)) ++at;
  return at;
}

std::vector<SharedPacket> JoinAudio::Interleave(
    std::vector<SharedPacket> video) const {
  if (video.empty()) return video;
  std::vector<SharedPacket> joined;
  joined.reserve(video.size() + kept_.size());
  auto next = kept_.begin() + static_cast<std::ptrdiff_t>(FirstCovering(
                                  PresentationTime(*video.front())));
  // The key frame, then the audio that sounds with its picture, whatever
  // its decoding time (see the header).
  joined.push_back(std::move(video.front()));
  if (next != kept_.end()) joined.push_back(*next++);
  for (size_t at = 1; at < video.size(); ++at) {
    const int64_t dts = DtsOf(*video[at]);
    while (next != kept_.end() && Before(DtsOf(**next), dts)) {
      joined.push_back(*next++);
    }
    joined.push_back(std::move(video[at]));
  }
  joined.insert(joined.end(), next, kept_.end());
  return joined;
}

}  // namespace Server
}  // namespace Halvex
