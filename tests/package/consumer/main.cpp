// A host in miniature, built against the installed package only: by CMake
// through find_package, and by a plain compiler line through pkg-config.
#include <Halvex/LiveMediaService.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

static_assert(__cplusplus >= 201703L,
              "Halvex::LiveMediaService must bring C++17 to its consumers");

namespace {

class Observer final : public Halvex::LiveMediaServiceObserver {
 public:
  std::atomic<int> audio{0};
  int OnVideoStream(const Halvex::StreamId&, Halvex::StreamList&) override {
    return 0;
  }
  int OnAudioStream(const Halvex::StreamId&, Halvex::StreamList& p) override {
    audio += static_cast<int>(p.size());
    return 0;
  }
};

}  // namespace

int main() {
  Halvex::LiveMediaService service;
  Observer observer;
  if (service.Create() != Halvex::Ok) return 1;
  service.SetObserver(&observer);
  if (service.Start() != Halvex::Ok) return 2;
  std::vector<unsigned char> bytes(sizeof(Halvex::Stream) + 4);
  auto* packet = reinterpret_cast<Halvex::Stream*>(bytes.data());
  packet->headerSize = Halvex::StreamHeaderSize;
  packet->kind = Halvex::AudioKind;
  packet->size1 = 4;
  if (service.PushStream(packet) != Halvex::Ok) return 3;
  while (observer.audio.load() == 0) std::this_thread::yield();
  service.Stop();
  service.SetObserver(nullptr);
  // Taking the address odr-uses the constant: before C++17 that needs a
  // definition the library does not have, and the link fails. The volatile
  // keeps the optimiser from folding the address away.
  const uint32_t* volatile where =
      &Halvex::LiveMediaService::MaxIncomingPackets;
  const uint32_t cap = *where;
  std::printf("consumer: ok (media id %llu, C++ %ld, cap %u)\n",
              static_cast<unsigned long long>(service.GetMediaId()),
              static_cast<long>(__cplusplus), static_cast<unsigned>(cap));
  return 0;
}
