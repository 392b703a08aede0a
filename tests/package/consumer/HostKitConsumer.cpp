// A host that forwards one video stream with HostKit's GroupFollower and
// joins it late with its JoinSplicer, built against the installed package
// only (component HostKit).
#include <Halvex/Guid.h>
#include <Halvex/HostKit/GroupFollower.h>
#include <Halvex/HostKit/JoinSplicer.h>
#include <Halvex/LiveMediaService.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr size_t IdentityOffset = 2;  // in the host's opaque header bytes
constexpr uint64_t Packets = 3;

class ForwardingObserver final : public Halvex::LiveMediaServiceObserver {
 public:
  ForwardingObserver()
      : follower_(Halvex::HostKit::IdentityAtHeaderOffset(IdentityOffset)) {}

  int OnVideoStream(const Halvex::StreamId&,
                    Halvex::StreamList& group) override {
    // The callback and the waiting main thread share the counter and the fault flag, so both touch
    // them only under this mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    const Halvex::HostKit::FollowResult result = follower_.Follow(
        group, [this](const Halvex::Stream&) { ++forwarded_; });
    // A fault is sticky: later clean groups do not clear it.
    if (!result.Clean()) faults_ = true;
    changed_.notify_all();
    return 0;
  }
  int OnAudioStream(const Halvex::StreamId&, Halvex::StreamList&) override {
    return 0;
  }

  // Whether all packets were forwarded, each once, before the wait ended.
  bool WaitForwardedCleanly(uint64_t packets) {
    std::unique_lock<std::mutex> hold(mutex_);
    // A fault also ends the wait, so a broken group gives false at once instead of waiting for
    // packets that may never be forwarded.
    changed_.wait(hold, [&] { return forwarded_ >= packets || faults_; });
    // Equality matters here: with 3 packets expected, a fourth forward means one was repeated, and
    // the answer is false.
    return forwarded_ == packets && !faults_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Halvex::HostKit::GroupFollower follower_;
  uint64_t forwarded_ = 0;
  bool faults_ = false;
};

std::vector<unsigned char> MakeVideoPacket(const Halvex::StreamId& id,
                                           uint64_t identity) {
  // The vector starts zeroed, so header fields not set below are 0; the 4 extra bytes are the
  // payload counted in size1.
  std::vector<unsigned char> bytes(sizeof(Halvex::Stream) + 4);
  auto* packet = reinterpret_cast<Halvex::Stream*>(bytes.data());
  packet->headerSize = Halvex::StreamHeaderSize;
  packet->kind = Halvex::VideoKind;
  // Only identity 1 is a key frame; 2 and 3 follow it, so all three form one group.
  packet->frameType = identity == 1 ? Halvex::KeyFrameType : 0;
  packet->streamId = id;
  packet->size1 = 4;
  // Copied bytewise because offset 2 is not aligned for a 64-bit integer; the identity fills bytes
  // 2 to 9.
  std::memcpy(bytes.data() + IdentityOffset, &identity, sizeof identity);
  return bytes;
}

}  // namespace

int main() {
  Halvex::LiveMediaService service;
  ForwardingObserver observer;
  if (service.Create() != Halvex::Ok) return 1;
  service.SetObserver(&observer);
  if (service.Start() != Halvex::Ok) return 2;

  const Halvex::StreamId camera{Halvex::CreateGuid(), 0};
  for (uint64_t identity = 1; identity <= Packets; ++identity) {
    std::vector<unsigned char> packet = MakeVideoPacket(camera, identity);
    if (service.PushStream(reinterpret_cast<Halvex::Stream*>(packet.data())) !=
        Halvex::Ok) {
      return 3;
    }
  }
  // Waiting first means all three packets have passed through the observer before the buffered
  // group is requested.
  if (!observer.WaitForwardedCleanly(Packets)) return 4;

  Halvex::StreamList group;
  if (service.GetBufferedVideoStream(camera, group) != Halvex::Ok) return 5;
  Halvex::HostKit::JoinSplicer joiner(
      Halvex::HostKit::IdentityAtHeaderOffset(IdentityOffset));
  joiner.Start(group, true);
  // A late join must see the whole group: no faults, a length of 3 and identity 3 as the newest.
  const bool exact = joiner.Faults().Count() == 0 &&
                     joiner.GroupLength() == Packets &&
                     joiner.Newest() == Packets;
  // The verdict is already stored in a local, so the copies are released and the service stopped
  // even when the check failed; only then does the program return 6.
  Halvex::ReleaseStreamList(group);
  service.Stop();
  service.SetObserver(nullptr);
  if (!exact) return 6;
  std::printf("hostkit consumer: ok\n");
  return 0;
}
