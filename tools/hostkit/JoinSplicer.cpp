#include "Halvex/HostKit/JoinSplicer.h"

#include <utility>

namespace Halvex {
namespace HostKit {

JoinSplicer::JoinSplicer(PacketIdentity identity, JoinStart start)
    : identity_(std::move(identity)), start_(start) {}

void JoinSplicer::Advance(uint64_t identity) {
  if (hasLast_) {
    if (identity <= last_) {
      ++faults_.repeated;
      return;
    }
    faults_.missing += identity_.Missing(last_, identity);
  }
  hasLast_ = true;
  last_ = identity;
}

void JoinSplicer::Start(const StreamList& group, bool streamHadKeyFrame) {
  groupLength_ = group.size();
  if (group.empty()) return;
  if (start_ == JoinStart::AtKeyFrame && streamHadKeyFrame &&
      group.front()->frameType != KeyFrameType) {
    faults_.startedMidGroup = true;
  }
  for (const Stream* packet : group) Advance(identity_(*packet));
  hasGroup_ = true;
  groupLast_ = last_;
}

LiveVerdict JoinSplicer::Live(const Stream& packet) {
  const uint64_t identity = identity_(packet);
  // The live flow must rise on its own; once it has passed the group, this
  // also catches a packet that comes again after the seam.
  if (hasLastLive_ && identity <= lastLive_) {
    ++faults_.repeated;
    return LiveVerdict::Repeated;
  }
  hasLastLive_ = true;
  lastLive_ = identity;

  if (!hasLast_ && start_ == JoinStart::AtKeyFrame &&
      packet.frameType != KeyFrameType) {
    return LiveVerdict::BeforeKeyFrame;
  }
  // Forwarded between the subscription and the fetch: the group has it.
  if (hasGroup_ && identity <= groupLast_) return LiveVerdict::AlreadyInGroup;
  Advance(identity);
  ++liveConsumed_;
  return LiveVerdict::Next;
}

}  // namespace HostKit
}  // namespace Halvex
