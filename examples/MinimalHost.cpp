// The smallest useful host: create the service, register an observer, start,
// push a few packets of one video stream, fetch the group as a late joiner
// would, and stop. The README shows this file.

#include <Halvex/LiveMediaService.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Observer calls run on the service's worker with its lock held: keep them
// short, and never keep the packets beyond the call.
class PrintingObserver final : public Halvex::LiveMediaServiceObserver {
 public:
  int OnVideoStream(const Halvex::StreamId&,
                    Halvex::StreamList& group) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lastGroupSize_ = group.size();
    changed_.notify_all();
    return 0;
  }
  int OnAudioStream(const Halvex::StreamId&, Halvex::StreamList&) override {
    return 0;
  }
  void WaitForGroupOf(size_t packets) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return lastGroupSize_ >= packets; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t lastGroupSize_ = 0;
};

// A packet is a 109-byte header followed by its payload, in one block.
std::vector<unsigned char> MakeVideoPacket(const Halvex::StreamId& id, bool key,
                                           const char* payload) {
  const size_t length = std::strlen(payload);
  std::vector<unsigned char> bytes(sizeof(Halvex::Stream) + length);
  auto* packet = reinterpret_cast<Halvex::Stream*>(bytes.data());
  packet->headerSize = Halvex::StreamHeaderSize;
  packet->kind = Halvex::VideoKind;
  packet->frameType = key ? Halvex::KeyFrameType : 0;
  packet->streamId = id;
  packet->size1 = static_cast<uint32_t>(length);
  packet->size2 = 0;
  std::memcpy(Halvex::StreamPayload(packet), payload, length);
  return bytes;
}

}  // namespace

int main() {
  Halvex::LiveMediaService service;
  PrintingObserver observer;
  if (service.Create() != Halvex::Ok) return 1;
  service.SetObserver(&observer);
  if (service.Start() != Halvex::Ok) return 1;

  Halvex::StreamId camera{Halvex::CreateGuid(), 0};
  const char* frames[] = {"key frame", "delta 1", "delta 2"};
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> packet =
        MakeVideoPacket(camera, i == 0, frames[i]);
    // The service copies the packet; ours can go right away.
    if (service.PushStream(reinterpret_cast<Halvex::Stream*>(packet.data())) !=
        Halvex::Ok) {
      return 1;
    }
  }
  observer.WaitForGroupOf(3);

  // A late joiner gets copies of the group from the latest key frame on.
  Halvex::StreamList group;
  const int result = service.GetBufferedVideoStream(camera, group);
  std::printf("fetch: %d, %zu packets\n", result, group.size());
  for (Halvex::Stream* packet : group) {
    std::printf("  %.*s\n", static_cast<int>(packet->size1),
                reinterpret_cast<const char*>(Halvex::StreamPayload(packet)));
  }
  const size_t fetched = group.size();
  Halvex::ReleaseStreamList(group);  // the copies are ours

  service.Stop();
  service.SetObserver(nullptr);  // from here the observer may go
  service.Destroy();
  return result == Halvex::Ok && fetched == 3 ? 0 : 1;
}
