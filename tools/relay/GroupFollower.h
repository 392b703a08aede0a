// GroupFollower: turns the service's re-shown video groups into the packets
// that are new since the previous call, and splices a late joiner's fetched
// group onto the live flow.
//
// Identity is the relay's sequence number (RelayPacket.h), which grows in
// push order across all streams: a packet is new for a stream when its
// number is above the last one taken for that stream. A key frame starts a
// shorter group whose numbers are all above the old group's, so no special
// case is needed for it, nor for the passes over a dropped group, which show
// only their own packets.
//
// Kept apart from the relay so that a shared host-side helper can replace it.
//
// Thread-safety: none; one thread at a time per object (the relay uses its
// follower on the service's worker thread only).

#ifndef HALVEX_TOOLS_RELAY_GROUP_FOLLOWER_H_
#define HALVEX_TOOLS_RELAY_GROUP_FOLLOWER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "Halvex/Stream.h"

namespace Halvex {
namespace relay {

class GroupFollower {
 public:
  // Appends to `fresh`, oldest first, the packets of `group` that are new
  // for stream `id`, and remembers the newest. The pointers stay the
  // list's: the caller copies what it keeps before the callback returns.
  // Walks back only over the new packets, so a long group costs nothing
  // per call beyond what is new.
  void TakeNew(const StreamId& id, const StreamList& group,
               std::vector<const Stream*>& fresh);

 private:
  std::map<StreamId, uint64_t> lastTaken_;
};

// Where a late joiner's copy of the live flow begins: after the newest packet
// of the group it fetched. A join that fetched nothing (no group yet) takes
// the live flow from its first packet.
class JoinSplice {
 public:
  // `group` is what GetBufferedVideoStream appended, oldest first.
  explicit JoinSplice(const StreamList& group);
  // True for a live packet that belongs after the fetched group.
  bool Follows(const Stream* livePacket) const;

 private:
  bool fetched_ = false;
  uint64_t last_ = 0;
};

}  // namespace relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_GROUP_FOLLOWER_H_
