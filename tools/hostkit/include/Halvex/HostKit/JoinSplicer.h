// JoinSplicer: joins a late consumer to a live video stream, splicing the
// group it fetched with GetBufferedVideoStream onto the packets forwarded
// live, with neither a hole nor a packet twice at the seam.
//
// The order of a join is what makes the seam exact. The host first
// subscribes the joiner to the stream's live flow (from then on every packet
// forwarded for the stream is queued for it), then fetches the group, then
// hands the group to Start and each queued or later live packet to Live.
// GetBufferedVideoStream waits for the worker's pass to end, and every
// packet in a group has been forwarded by the end of its pass, so nothing
// forwarded before the subscription is missing from the group; what was
// forwarded between the subscription and the fetch comes twice, and Live
// drops it by identity (see PacketIdentity.h). Fetching first would lose the
// packets forwarded in between, and holding a host lock across the fetch that
// the observer also takes would deadlock against the service lock.
//
// With an empty group (the stream has nothing buffered yet, or its group is
// dropped for its cap) the joiner starts at the next key frame of the live
// flow, since nothing before one can be decoded. A track whose every packet
// decodes on its own (audio, which a host keeps beside the group itself)
// starts at any packet instead: JoinStart::AtAnyPacket.
//
// Thread-safety: none of its own; one splicer per joiner, used by one thread.

#ifndef HALVEX_HOSTKIT_JOIN_SPLICER_H_
#define HALVEX_HOSTKIT_JOIN_SPLICER_H_

#include <cstddef>
#include <cstdint>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace HostKit {

// What becomes of one live packet.
enum class LiveVerdict {
  Next,            // the joiner's next packet: consume it
  AlreadyInGroup,  // came with the fetched group as well: drop it
  BeforeKeyFrame,  // no group and no key frame yet: cannot be decoded, drop it
                   // (never for JoinStart::AtAnyPacket)
  Repeated,        // seen before or out of order: drop it, a fault
};

// What went wrong so far; all zero for an exact join.
struct SpliceFaults {
  uint64_t missing = 0;          // identities skipped, in the group or at or
                                 // after the seam
  uint64_t repeated = 0;         // packets twice or out of order
  bool startedMidGroup = false;  // the group did not start with a key frame
                                 // although the stream had one
  uint64_t Count() const {
    return missing + repeated + (startedMidGroup ? 1 : 0);
  }
};

// Where a joiner without a group may start.
enum class JoinStart { AtKeyFrame, AtAnyPacket };

class JoinSplicer {
 public:
  explicit JoinSplicer(PacketIdentity identity,
                       JoinStart start = JoinStart::AtKeyFrame);

  // Takes the fetched group (the joiner's own copies, which stay the
  // caller's). `streamHadKeyFrame`: whether the stream had forwarded a key
  // frame when the joiner subscribed (GroupFollower::SeenKeyFrame); the group
  // must then start with one. Call once, before Live.
  void Start(const StreamList& group, bool streamHadKeyFrame);

  // Judges one live packet, in the order the joiner received them.
  LiveVerdict Live(const Stream& packet);

  const SpliceFaults& Faults() const { return faults_; }
  // Packets in the fetched group, and live packets consumed since.
  size_t GroupLength() const { return groupLength_; }
  uint64_t LiveConsumed() const { return liveConsumed_; }
  // Whether the joiner has a packet to continue from: a non-empty group, or
  // a live key frame.
  bool Spliced() const { return hasLast_; }
  // The identity of the joiner's newest packet, once Spliced.
  uint64_t Newest() const { return last_; }

 private:
  // Accepts `identity` as the joiner's next packet, counting any hole.
  void Advance(uint64_t identity);

  PacketIdentity identity_;
  JoinStart start_;
  SpliceFaults faults_;
  bool hasLast_ = false;
  uint64_t last_ = 0;  // the joiner's newest packet
  bool hasGroup_ = false;
  uint64_t groupLast_ = 0;  // the fetched group's newest packet
  bool hasLastLive_ = false;
  uint64_t lastLive_ = 0;  // the newest live packet judged
  size_t groupLength_ = 0;
  uint64_t liveConsumed_ = 0;
};

}  // namespace HostKit
}  // namespace Halvex

#endif  // HALVEX_HOSTKIT_JOIN_SPLICER_H_
