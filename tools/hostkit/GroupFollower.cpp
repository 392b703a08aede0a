#include "Halvex/HostKit/GroupFollower.h"

#include <iterator>
#include <utility>

namespace Halvex {
namespace HostKit {

GroupFollower::GroupFollower(PacketIdentity identity)
    : identity_(std::move(identity)) {}

GroupFollower::NewPart GroupFollower::FindNew(const StreamList& group,
                                              FollowResult& result) const {
  // New packets sit at the end of the list; walking back from there keeps
  // the cost to what is new, however long the group has grown.
  NewPart part{group.end(), 0, 0};
  while (part.first != group.begin()) {
    StreamList::const_iterator before = std::prev(part.first);
    if (hasForwarded_ && identity_(**before) <= lastForwarded_) break;
    part.first = before;
    ++part.count;
    part.bytes += PacketSize(*before);
  }

  const Stream& front = *group.front();
  if (part.first == group.begin()) {
    // Nothing of it was seen: a group of its own, or, without a key frame in
    // front once the stream has a history, a pass of a dropped group.
    result.change = front.frameType == KeyFrameType || !hasForwarded_
                        ? GroupChange::NewGroup
                        : GroupChange::LoosePackets;
  } else {
    result.change =
        part.count == 0 ? GroupChange::Unchanged : GroupChange::Continued;
    result.misshapen = !holdsGroup_ || identity_(front) != groupFront_ ||
                       group.size() != groupLength_ + part.count;
  }
  return part;
}

void GroupFollower::Forward(const StreamList& group, const NewPart& part,
                            const std::function<void(const Stream&)>& forward,
                            FollowResult& result) {
  for (StreamList::const_iterator at = part.first; at != group.end(); ++at) {
    const Stream& packet = **at;
    const uint64_t identity = identity_(packet);
    if (hasForwarded_) {
      if (identity <= lastForwarded_) {
        ++result.repeated;
        continue;
      }
      result.missing += identity_.Missing(lastForwarded_, identity);
    }
    forward(packet);
    hasForwarded_ = true;
    lastForwarded_ = identity;
    if (packet.frameType == KeyFrameType) seenKeyFrame_ = true;
    ++result.forwarded;
  }
}

void GroupFollower::RecordShape(const StreamList& group, const NewPart& part,
                                const FollowResult& result) {
  switch (result.change) {
    case GroupChange::LoosePackets:
      holdsGroup_ = false;
      groupLength_ = 0;
      groupBytes_ = 0;
      return;
    case GroupChange::NewGroup:
      ++groupsStarted_;
      groupBytes_ = part.bytes;
      break;
    case GroupChange::Continued:
    case GroupChange::Unchanged:
      if (result.misshapen) {
        // The running sums no longer describe the list: start them afresh.
        groupBytes_ = 0;
        for (const Stream* packet : group) groupBytes_ += PacketSize(packet);
      } else {
        groupBytes_ += part.bytes;
      }
      break;
  }
  holdsGroup_ = true;
  groupFront_ = identity_(*group.front());
  groupLength_ = group.size();
}

FollowResult GroupFollower::Follow(
    const StreamList& group,
    const std::function<void(const Stream&)>& forward) {
  FollowResult result;
  if (group.empty()) return result;
  const NewPart part = FindNew(group, result);
  Forward(group, part, forward, result);
  RecordShape(group, part, result);
  return result;
}

}  // namespace HostKit
}  // namespace Halvex
