#include "Halvex/HostKit/GroupFollower.h"

#include <iterator>
#include <utility>

namespace Halvex {
namespace HostKit {

GroupFollower::GroupFollower(PacketIdentity identity)
    : identity_(std::move(identity)) {}

FollowResult GroupFollower::Follow(
    const StreamList& group, const std::function<void(const Stream&)>& forward) {
  FollowResult result;
  if (group.empty()) return result;

  // New packets sit at the end of the list; walking back from there keeps
  // the cost to what is new, however long the group has grown.
  StreamList::const_iterator firstNew = group.end();
  size_t newCount = 0;
  uint64_t newBytes = 0;
  while (firstNew != group.begin()) {
    StreamList::const_iterator before = std::prev(firstNew);
    if (hasForwarded_ && identity_(**before) <= lastForwarded_) break;
    firstNew = before;
    ++newCount;
    newBytes += PacketSize(*before);
  }

  const Stream& front = *group.front();
  const uint64_t frontIdentity = identity_(front);
  if (firstNew == group.begin()) {
    // Nothing of it was seen: a group of its own, or, without a key frame in
    // front once the stream has a history, a pass of a dropped group.
    result.change = front.frameType == KeyFrameType || !hasForwarded_
                        ? GroupChange::NewGroup
                        : GroupChange::LoosePackets;
  } else {
    result.change = newCount == 0 ? GroupChange::Unchanged
                                  : GroupChange::Continued;
    result.misshapen = !holdsGroup_ || frontIdentity != groupFront_ ||
                       group.size() != groupLength_ + newCount;
  }

  for (StreamList::const_iterator at = firstNew; at != group.end(); ++at) {
    const Stream& packet = **at;
    const uint64_t identity = identity_(packet);
    if (hasForwarded_) {
      if (identity <= lastForwarded_) {
        ++result.repeated;
        continue;
      }
      result.missing += identity - lastForwarded_ - 1;
    }
    forward(packet);
    hasForwarded_ = true;
    lastForwarded_ = identity;
    if (packet.frameType == KeyFrameType) seenKeyFrame_ = true;
    ++result.forwarded;
  }

  switch (result.change) {
    case GroupChange::LoosePackets:
      holdsGroup_ = false;
      groupLength_ = 0;
      groupBytes_ = 0;
      break;
    case GroupChange::NewGroup:
      ++groupsStarted_;
      holdsGroup_ = true;
      groupFront_ = frontIdentity;
      groupLength_ = group.size();
      groupBytes_ = newBytes;
      break;
    case GroupChange::Continued:
    case GroupChange::Unchanged:
      if (result.misshapen) {
        // The running sums no longer describe the list: start them afresh.
        groupBytes_ = 0;
        for (const Stream* packet : group) groupBytes_ += PacketSize(packet);
      } else {
        groupBytes_ += newBytes;
      }
      holdsGroup_ = true;
      groupFront_ = frontIdentity;
      groupLength_ = group.size();
      break;
  }
  return result;
}

}  // namespace HostKit
}  // namespace Halvex
