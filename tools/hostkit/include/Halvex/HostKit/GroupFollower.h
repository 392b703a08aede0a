// GroupFollower: turns one video stream's re-delivered group into the
// packets that are new since the previous call, as a host's distribution
// layer forwards them.
//
// OnVideoStream shows a stream's whole current group after every pass that
// added to it; a key frame starts a new, shorter group; while the service has
// dropped a group for its cap, each pass's packets come once as a short list
// of their own. The follower tells these apart by the host's packet identity
// (see PacketIdentity.h): packets whose identity is above the last one it
// forwarded are new. Where identities count accepted packets, it also
// reports what a correct service never does: identities skipped (missing),
// packets shown as new twice or out of order (repeated), and groups whose
// shape does not fit the previous call (a group that lost its front, or grew
// by more or less than its new packets).
//
// Thread-safety: none of its own; one follower per stream, used from the
// thread that receives the observer calls (the service's worker).

#ifndef HALVEX_HOSTKIT_GROUP_FOLLOWER_H_
#define HALVEX_HOSTKIT_GROUP_FOLLOWER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace HostKit {

// What one call showed, judged against the calls before it.
enum class GroupChange {
  Unchanged,     // nothing new: a call a correct service does not make
  Continued,     // the same group, grown by the new packets
  NewGroup,      // a group that starts anew: at a key frame, or the first one
  LoosePackets,  // one pass's packets while the service holds no group
};

struct FollowResult {
  GroupChange change = GroupChange::Unchanged;
  size_t forwarded = 0;    // packets passed to `forward` by this call
  uint64_t missing = 0;    // identities skipped before or among them
  uint64_t repeated = 0;   // packets not forwarded: seen before or out of order
  bool misshapen = false;  // the group does not fit the previous call
  bool Clean() const { return missing == 0 && repeated == 0 && !misshapen; }
};

class GroupFollower {
 public:
  explicit GroupFollower(PacketIdentity identity);

  // Judges one OnVideoStream list and calls `forward` once for every packet
  // in it that is new, oldest first, before returning. `forward` may copy
  // the packet but must not keep the pointer: the list is the service's.
  // Costs time in the number of new packets, not in the group's length.
  FollowResult Follow(const StreamList& group,
                      const std::function<void(const Stream&)>& forward);

  // Whether any packet was forwarded, and the identity of the last one.
  bool HasForwarded() const { return hasForwarded_; }
  uint64_t LastForwarded() const { return lastForwarded_; }
  // Whether a key frame has been forwarded: from then on every group the
  // service holds for the stream starts with one.
  bool SeenKeyFrame() const { return seenKeyFrame_; }
  // The group as the service now holds it, from the last call: its length
  // and its bytes, headers included. Both 0 while the service holds none.
  size_t GroupLength() const { return groupLength_; }
  uint64_t GroupBytes() const { return groupBytes_; }
  // Groups started so far (NewGroup calls).
  uint64_t GroupsStarted() const { return groupsStarted_; }

 private:
  // The packets of a list not forwarded before: from `first` to the end.
  struct NewPart {
    StreamList::const_iterator first;
    size_t count;
    uint64_t bytes;
  };

  // Follow's three jobs: find what is new and judge the list's shape against
  // the previous call; forward what is new; record the group's new shape.
  NewPart FindNew(const StreamList& group, FollowResult& result) const;
  void Forward(const StreamList& group, const NewPart& part,
               const std::function<void(const Stream&)>& forward,
               FollowResult& result);
  void RecordShape(const StreamList& group, const NewPart& part,
                   const FollowResult& result);

  PacketIdentity identity_;
  bool hasForwarded_ = false;
  uint64_t lastForwarded_ = 0;
  bool seenKeyFrame_ = false;
  bool holdsGroup_ = false;  // the service keeps the listed group
  uint64_t groupFront_ = 0;  // identity of its first packet
  size_t groupLength_ = 0;
  uint64_t groupBytes_ = 0;
  uint64_t groupsStarted_ = 0;
};

}  // namespace HostKit
}  // namespace Halvex

#endif  // HALVEX_HOSTKIT_GROUP_FOLLOWER_H_
