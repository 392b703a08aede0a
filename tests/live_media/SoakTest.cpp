// A soak of the service under teardown races: producers and late joiners on
// many streams run while a controller keeps stopping and starting the
// service, swapping, clearing and deleting observers, stopping it from its
// own callback, destroying and creating its events, destroying and
// recreating whole services, and making all of these control calls from two
// threads at once.
//
// Checked throughout: every callback reaches a registered observer; each
// stream's packets arrive in order, byte for byte, each new one once, and
// without a gap unless a stop or a missing observer lost some in between;
// every group starts at a key frame unless a stop reset the stream; late
// joiners get contiguous groups. After every stop the packet copies alive in
// the process are back to their level before the first service. A watchdog
// aborts, naming the thread, when one stops making progress (a deadlock),
// so that the sanitizer or a debugger shows the stacks.
//
// HALVEX_SOAK_SECONDS sets the duration (default 5); CI runs it longer under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Halvex/HostKit/PacketBuilder.h"
#include "support/TestPackets.h"

// Packet copies are the only array allocations of this binary (the test's
// own buffers are vectors), so the bytes alive in operator new[] are the
// bytes of copies alive anywhere: exact, and blind to allocator caches and
// sanitizer bookkeeping, which a heap statistic such as mallinfo2 is not.
namespace {

std::atomic<int64_t> liveArrayBytes{0};
constexpr size_t ArrayPrefix = 16;  // keeps the array at malloc's alignment

void* AllocateArray(std::size_t size) noexcept {
  void* block = std::malloc(size + ArrayPrefix);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  liveArrayBytes.fetch_add(static_cast<int64_t>(size),
                           std::memory_order_relaxed);
  return static_cast<unsigned char*>(block) + ArrayPrefix;
}

void ReleaseArray(void* array) noexcept {
  if (array == nullptr) return;
  void* block = static_cast<unsigned char*>(array) - ArrayPrefix;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  liveArrayBytes.fetch_sub(static_cast<int64_t>(size),
                           std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new[](std::size_t size) {
  void* array = AllocateArray(size);
  if (array == nullptr) throw std::bad_alloc();
  return array;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateArray(size);
}
void operator delete[](void* array) noexcept { ReleaseArray(array); }
void operator delete[](void* array, std::size_t) noexcept {
  ReleaseArray(array);
}
void operator delete[](void* array, const std::nothrow_t&) noexcept {
  ReleaseArray(array);
}

namespace Halvex {
namespace {

using TestSupport::InspectableService;
using TestSupport::MakeId;
using Clock = std::chrono::steady_clock;

constexpr int Producers = 4;
constexpr int VideoPerProducer = 6;
constexpr int AudioPerProducer = 2;
constexpr int StreamsPerProducer = VideoPerProducer + AudioPerProducer;
constexpr int StreamCount = Producers * StreamsPerProducer;
constexpr int Joiners = 2;
constexpr uint64_t KeyFrameInterval = 25;
// Long enough for a slow sanitizer run on two cores, short enough that a
// deadlock fails the run well before CI's limit.
constexpr auto StallLimit = std::chrono::seconds(60);

double SoakSeconds() {
  const char* text = std::getenv("HALVEX_SOAK_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0 ? seconds : 5.0;
}

// The packet of stream `stream` with sequence number `seq`: the numbers are
// the host kit's tag and sequence marks, the payload derives from both.
struct PacketStamp {
  uint32_t stream;
  uint64_t seq;
};

bool IsVideo(int stream) {
  return stream % StreamsPerProducer < VideoPerProducer;
}

StreamId IdOf(int stream) {
  return MakeId(static_cast<uint8_t>(stream + 1),
                static_cast<uint8_t>(stream % 3));
}

uint32_t PayloadSize(uint64_t seq) {
  return 16 + static_cast<uint32_t>(seq % 200);
}

unsigned char PayloadByte(uint32_t stream, uint64_t seq, size_t i) {
  return static_cast<unsigned char>(stream * 131u + seq * 7u + i);
}

void BuildPacket(int stream, uint64_t seq, std::vector<unsigned char>& bytes) {
  const uint32_t payload = PayloadSize(seq);
  HostKit::PacketMarks marks;
  marks.sequence = seq;
  marks.tag = static_cast<uint32_t>(stream);
  bytes = HostKit::PacketBuilder(IsVideo(stream) ? VideoKind : AudioKind,
                                 IdOf(stream))
              .FrameType(IsVideo(stream) && seq % KeyFrameInterval == 0
                             ? KeyFrameType
                             : 1)
              .PayloadLength(payload)
              .Size1(payload / 3)
              .Marks(marks)
              .Build();
  Stream* header = reinterpret_cast<Stream*>(bytes.data());
  for (uint32_t i = 0; i < payload; ++i) {
    StreamPayload(header)[i] = PayloadByte(marks.tag, seq, i);
  }
}

// Collects findings from every thread; the test body reports them.
class Findings {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (++count_ <= 20) messages_.push_back(what);
  }
  size_t Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string text;
    for (const std::string& message : messages_) text += message + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
  std::vector<std::string> messages_;
};

// The stamp of a packet the service handed on, or a finding if its bytes
// are not those it was pushed with.
bool ReadStamp(const Stream* packet, PacketStamp& stamp, Findings& findings) {
  const HostKit::PacketMarks marks = HostKit::ReadPacketMarks(*packet);
  stamp.stream = marks.tag;
  stamp.seq = marks.sequence;
  const bool known = stamp.stream < StreamCount;
  bool intact = known &&
                PacketSize(packet) == sizeof(Stream) + PayloadSize(stamp.seq) &&
                packet->streamId == IdOf(static_cast<int>(stamp.stream));
  for (size_t i = 0; intact && i < PayloadSize(stamp.seq); ++i) {
    intact =
        StreamPayload(packet)[i] == PayloadByte(stamp.stream, stamp.seq, i);
  }
  if (!intact) findings.Add("a packet's bytes changed");
  return intact;
}

// Lets producers and joiners call into the current service while the
// controller can shut them out, to replace the service or to count the
// copies alive while no call is under way.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> hold(mutex_);
    opened_.wait(hold, [&] { return !closed_; });
    ++inside_;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--inside_ == 0) emptied_.notify_all();
  }
  void Close() {
    std::unique_lock<std::mutex> hold(mutex_);
    closed_ = true;
    emptied_.wait(hold, [&] { return inside_ == 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = false;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable emptied_;
  bool closed_ = false;
  int inside_ = 0;
};

// One heartbeat per thread; the watchdog aborts when one stops beating.
class Watchdog {
 public:
  enum { MaxThreads = 16 };

  int Register(const char* name) {
    const int slot = used_++;
    names_[slot] = name;
    Beat(slot);
    return slot;
  }
  void Beat(int slot) {
    beats_[slot].store(Clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
  void Run(const std::atomic<bool>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!done.load()) {
      wake_.wait_for(hold, std::chrono::seconds(1));
      const auto now = Clock::now().time_since_epoch().count();
      for (int slot = 0; slot < used_; ++slot) {
        const auto quiet = Clock::duration(now - beats_[slot].load());
        if (quiet > StallLimit && !done.load()) {
          std::fprintf(
              stderr,
              "soak watchdog: thread '%s' made no progress for %lld "
              "s; aborting for its stacks\n",
              names_[slot],
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(quiet)
                      .count()));
          std::abort();
        }
      }
    }
  }
  void Wake() {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  int used_ = 0;  // registered before the threads start
  const char* names_[MaxThreads] = {};
  std::atomic<Clock::rep> beats_[MaxThreads] = {};
};

// What the observers have seen of each stream. Callbacks come from one
// worker at a time (a worker ends before the next one starts), so the
// per-stream state needs no lock; the main thread reads only atomics.
struct Deliveries {
  struct StreamState {
    int64_t lastSeen = -1;  // the newest seq shown
    uint64_t lossAtLast = 0;
    uint64_t resetAtLast = 0;
    bool stopInFlightAtLast = false;
    std::atomic<int64_t> lastSeenShared{-1};
  };
  StreamState streams[StreamCount];
  // Bumped before and after anything that may lose accepted packets
  // (a stop, no observer) or reset a stream's group (a stop).
  std::atomic<uint64_t> lossGeneration{0};
  std::atomic<uint64_t> resetGeneration{0};
  // Stops under way on the two racing control threads. The generations
  // cannot bracket overlapping stops: a stop that waits for the other
  // thread's Stop and Start has bumped them before both, so deliveries
  // before and after its release can carry one generation. A delivery made
  // while such a stop is under way is not compared.
  std::atomic<int> racingStops{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> newPackets{0};
  // The observers a callback may reach right now: the registered one, and
  // during SetObserver the one it replaces.
  std::atomic<const void*> allowedOld{nullptr};
  std::atomic<const void*> allowedNew{nullptr};
  // Asks the next callback to stop the service from the worker.
  std::atomic<bool> stopFromCallback{false};
  std::atomic<LiveMediaService*> service{nullptr};
  std::mutex progressMutex;
  std::condition_variable progress;
};

class SoakObserver : public LiveMediaServiceObserver {
 public:
  SoakObserver(Deliveries& deliveries, Findings& findings)
      : deliveries_(deliveries), findings_(findings) {}
  virtual ~SoakObserver() = default;

  int OnVideoStream(const StreamId& id, StreamList& group) override {
    Seen(id, group, true);
    return 0;
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    Seen(id, packets, false);
    return 0;
  }

 private:
  void Seen(const StreamId& id, const StreamList& list, bool video) {
    if (this != deliveries_.allowedOld.load() &&
        this != deliveries_.allowedNew.load()) {
      findings_.Add("a callback reached an observer that was replaced");
    }
    if (list.empty()) {
      findings_.Add("a callback with an empty list");
      return;
    }
    const bool stopInFlight = deliveries_.racingStops.load() != 0;
    const uint64_t loss = deliveries_.lossGeneration.load();
    const uint64_t reset = deliveries_.resetGeneration.load();
    PacketStamp first{};
    PacketStamp previous{};
    int64_t index = 0;
    int64_t firstNew = -1;
    Deliveries::StreamState* state = nullptr;
    for (const Stream* packet : list) {
      PacketStamp stamp;
      if (!ReadStamp(packet, stamp, findings_)) return;
      if (index == 0) {
        first = stamp;
        state = &deliveries_.streams[stamp.stream];
        if (IsVideo(static_cast<int>(stamp.stream)) != video ||
            !(packet->streamId == id)) {
          findings_.Add("a packet reached the wrong stream");
          return;
        }
      } else {
        if (stamp.stream != first.stream || stamp.seq != previous.seq + 1) {
          findings_.Add("a list out of order or with a hole");
          return;
        }
        if (video && packet->frameType == KeyFrameType) {
          findings_.Add("a key frame inside a group");
        }
      }
      if (firstNew < 0 && static_cast<int64_t>(stamp.seq) > state->lastSeen) {
        firstNew = index;
      }
      previous = stamp;
      ++index;
    }
    if (static_cast<int64_t>(previous.seq) <= state->lastSeen) {
      findings_.Add("a callback showed no new packet (a packet shown twice)");
      return;
    }
    if (!video && firstNew != 0) {
      findings_.Add("an audio packet delivered twice");
    }
    const int64_t firstNewSeq = static_cast<int64_t>(first.seq) + firstNew;
    const bool comparable = !stopInFlight && !state->stopInFlightAtLast;
    if (state->lastSeen >= 0 && loss == state->lossAtLast && comparable &&
        firstNewSeq != state->lastSeen + 1) {
      findings_.Add("accepted packets went missing while the service ran");
    }
    if (video && list.front()->frameType != KeyFrameType &&
        state->lastSeen >= 0 && reset == state->resetAtLast && comparable &&
        firstNew == 0) {
      findings_.Add("a group that starts without a key frame");
    }
    deliveries_.newPackets.fetch_add(static_cast<uint64_t>(index - firstNew),
                                     std::memory_order_relaxed);
    state->lastSeen = static_cast<int64_t>(previous.seq);
    state->lossAtLast = loss;
    state->resetAtLast = reset;
    state->stopInFlightAtLast = stopInFlight;
    state->lastSeenShared.store(state->lastSeen);
    deliveries_.calls.fetch_add(1, std::memory_order_relaxed);

    if (deliveries_.stopFromCallback.exchange(false)) {
      // From the worker, Stop only asks; the release follows this pass.
      deliveries_.service.load()->Stop();
    }
    std::lock_guard<std::mutex> hold(deliveries_.progressMutex);
    deliveries_.progress.notify_all();
  }

  Deliveries& deliveries_;
  Findings& findings_;
};

struct Counters {
  std::atomic<uint64_t> pushes{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> fetches{0};
  std::atomic<uint64_t> fetchedPackets{0};
  std::atomic<uint64_t> stops{0};
  std::atomic<uint64_t> callbackStops{0};
  std::atomic<uint64_t> destroys{0};
  std::atomic<uint64_t> recreations{0};
  std::atomic<uint64_t> controlRaces{0};
  std::atomic<uint64_t> swaps{0};
  std::atomic<uint64_t> clears{0};
  std::atomic<uint64_t> memoryChecks{0};
};

class Soak {
 public:
  void Run(double seconds) {
    baselineBytes_ = liveArrayBytes.load();
    CreateService();

    std::vector<std::thread> threads;
    const int controllerSlot = watchdog_.Register("controller");
    const int racerSlot = watchdog_.Register("second controller");
    int slots[Producers + Joiners];
    for (int p = 0; p < Producers; ++p)
      slots[p] = watchdog_.Register("producer");
    for (int j = 0; j < Joiners; ++j) {
      slots[Producers + j] = watchdog_.Register("late joiner");
    }
    std::thread watchdogThread([&] { watchdog_.Run(finished_); });
    for (int p = 0; p < Producers; ++p) {
      threads.emplace_back([this, p, &slots] { Produce(p, slots[p]); });
    }
    for (int j = 0; j < Joiners; ++j) {
      threads.emplace_back(
          [this, j, &slots] { Join(j, slots[Producers + j]); });
    }

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::mt19937 random(20261222);
    while (Clock::now() < end && findings_.Count() == 0) {
      watchdog_.Beat(controllerSlot);
      watchdog_.Beat(racerSlot);  // it beats for itself only while it races
      LetTrafficFlow(controllerSlot);
      switch (random() % 7) {
        case 0: StopAndStart(); break;
        case 1: SwapObserver(); break;
        case 2: ClearObserver(controllerSlot); break;
        case 3: DestroyAndCreate(); break;
        case 4: Recreate(); break;
        case 5: StopFromCallback(controllerSlot); break;
        case 6: RaceControlCalls(controllerSlot, racerSlot, random()); break;
      }
    }
    DrainTheEnd(controllerSlot);
    stopProducers_.store(true);
    for (std::thread& thread : threads) thread.join();
    CheckEveryAcceptedPacketArrived(controllerSlot);

    gate_.Close();
    service_->Stop();
    CheckMemory("the final stop");
    delete service_;
    service_ = nullptr;
    Register(nullptr);
    gate_.Open();
    finished_.store(true);
    watchdog_.Wake();
    watchdogThread.join();
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
    CheckMemory("the last destruction");
  }

  void Report() const {
    std::printf(
        "soak: %.1f s; %llu pushes (%llu accepted), %llu callbacks with %llu "
        "new packets, %llu fetches (%llu packets); %llu stop/start, %llu "
        "stops from the callback, %llu destroy/create, %llu recreated "
        "services, %llu observer swaps, %llu observer clears, %llu control "
        "races of two threads; %llu memory checks\n",
        elapsed_, U(counters_.pushes), U(counters_.accepted),
        U(deliveries_.calls), U(deliveries_.newPackets), U(counters_.fetches),
        U(counters_.fetchedPackets), U(counters_.stops),
        U(counters_.callbackStops), U(counters_.destroys),
        U(counters_.recreations), U(counters_.swaps), U(counters_.clears),
        U(counters_.controlRaces), U(counters_.memoryChecks));
    ::testing::Test::RecordProperty("soak_pushes",
                                    std::to_string(counters_.pushes.load()));
    ::testing::Test::RecordProperty(
        "soak_controller_actions",
        std::to_string(counters_.stops + counters_.callbackStops +
                       counters_.destroys + counters_.recreations +
                       counters_.swaps + counters_.clears +
                       counters_.controlRaces));
  }

  const Findings& findings() const { return findings_; }
  const Counters& counters() const { return counters_; }
  const Deliveries& deliveries() const { return deliveries_; }

 private:
  static unsigned long long U(const std::atomic<uint64_t>& value) {
    return value.load();
  }

  void CreateService() {
    service_ = new InspectableService;
    deliveries_.service.store(service_);
    Expect(service_->Create(), "Create");
    Register(new SoakObserver(deliveries_, findings_));
    Expect(service_->Start(), "Start");
  }

  void Expect(int result, const char* what) {
    if (result != Ok) findings_.Add(std::string(what) + " failed");
  }

  // Registers `next` and deletes the observer it replaces, which no
  // callback may reach once SetObserver has returned. Without a service it
  // only forgets the current one.
  void Register(SoakObserver* next) {
    deliveries_.allowedNew.store(next);
    if (service_ != nullptr) service_->SetObserver(next);
    deliveries_.allowedOld.store(next);
    delete observer_;
    observer_ = next;
  }

  // Waits until the worker has shown some traffic, so that the next action
  // lands on a busy service; bounded, since a stop may have just emptied it.
  void LetTrafficFlow(int slot) {
    const uint64_t before = deliveries_.calls.load();
    std::unique_lock<std::mutex> hold(deliveries_.progressMutex);
    deliveries_.progress.wait_for(hold, std::chrono::milliseconds(20), [&] {
      return deliveries_.calls.load() >= before + 50;
    });
    watchdog_.Beat(slot);
  }

  void BumpLoss(bool reset) {
    deliveries_.lossGeneration.fetch_add(1);
    if (reset) deliveries_.resetGeneration.fetch_add(1);
  }

  // Closes the loss bracket of a stop, then shuts the callers out (a call
  // under way may hold a copy of its own) and checks that no copy of the
  // stopped service outlived the stop.
  void Stopped(const char* after) {
    BumpLoss(true);
    gate_.Close();
    CheckMemory(after);
    gate_.Open();
  }

  void CheckMemory(const char* after) {
    counters_.memoryChecks.fetch_add(1);
    const int64_t alive = liveArrayBytes.load() - baselineBytes_;
    if (alive != 0) {
      findings_.Add(std::string("after ") + after + ", " +
                    std::to_string(alive) + " bytes of copies are still alive");
    }
  }

  void StopAndStart() {
    BumpLoss(true);
    service_->Stop();  // races with the producers' and joiners' calls
    Stopped("a stop");
    Expect(service_->Start(), "Start after Stop");
    counters_.stops.fetch_add(1);
  }

  void SwapObserver() {
    Register(new SoakObserver(deliveries_, findings_));
    counters_.swaps.fetch_add(1);
  }

  void ClearObserver(int slot) {
    BumpLoss(false);
    Register(nullptr);
    BumpLoss(false);
    // Packets pass unobserved for a moment: video groups must keep growing.
    const uint64_t accepted = counters_.accepted.load();
    while (counters_.accepted.load() < accepted + 20 && !stopProducers_) {
      watchdog_.Beat(slot);
      std::this_thread::yield();
    }
    Register(new SoakObserver(deliveries_, findings_));
    counters_.clears.fetch_add(1);
  }

  void DestroyAndCreate() {
    BumpLoss(true);
    service_->Destroy();  // races with calls too: intake answers NotRunning
    Stopped("Destroy");
    Expect(service_->Create(), "Create after Destroy");
    Expect(service_->Start(), "Start after Destroy");
    counters_.destroys.fetch_add(1);
  }

  void Recreate() {
    BumpLoss(true);
    gate_.Close();    // no call may be inside a service that is destroyed
    delete service_;  // stops the worker that still runs
    service_ = nullptr;
    deliveries_.service.store(nullptr);
    CheckMemory("a destruction");
    CreateService();
    BumpLoss(true);
    gate_.Open();
    counters_.recreations.fetch_add(1);
  }

  void StopFromCallback(int slot) {
    BumpLoss(true);
    deliveries_.stopFromCallback.store(true);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((deliveries_.stopFromCallback.load() || service_->Running()) &&
           Clock::now() < deadline) {
      watchdog_.Beat(slot);
      std::this_thread::yield();
    }
    if (deliveries_.stopFromCallback.exchange(false)) {
      findings_.Add("no callback came to stop the service");
    } else if (service_->Running()) {
      findings_.Add("a stop from the callback never ended the worker");
    }
    Stopped("a stop from the callback");
    Expect(service_->Start(), "Start after a stop from the callback");
    counters_.callbackStops.fetch_add(1);
  }

  // Stop, Start, Destroy and Create from two threads at once, a bounded
  // number of times, while the traffic goes on: each call must return (the
  // watchdog names a thread stuck in one) and, once the service is started
  // again, serve every stream as before.
  void RaceControlCalls(int slot, int racerSlot, unsigned seed) {
    BumpLoss(true);
    auto control = [this](int beatSlot, unsigned controlSeed) {
      std::mt19937 random(controlSeed);
      for (int n = 0; n < 64; ++n) {
        // Each stop gets a loss bracket of its own: one stream may see
        // several stops in a row here.
        switch (random() % 4) {
          case 0:
            deliveries_.racingStops.fetch_add(1);
            BumpLoss(true);
            service_->Stop();
            BumpLoss(true);
            deliveries_.racingStops.fetch_sub(1);
            break;
          case 1: service_->Start(); break;  // Failed while destroyed
          case 2:
            deliveries_.racingStops.fetch_add(1);
            BumpLoss(true);
            service_->Destroy();
            BumpLoss(true);
            deliveries_.racingStops.fetch_sub(1);
            break;
          default: service_->Create(); break;
        }
        watchdog_.Beat(beatSlot);
      }
    };
    std::thread racer(control, racerSlot, seed);
    control(slot, seed ^ 0x5A5A5A5Au);
    racer.join();
    service_->Stop();
    Stopped("control calls from two threads");
    Expect(service_->Create(), "Create after racing control calls");
    Expect(service_->Start(), "Start after racing control calls");
    counters_.controlRaces.fetch_add(1);
  }

  // Lets every stream get packets accepted after the last disruption.
  void DrainTheEnd(int slot) {
    uint64_t before[StreamCount];
    for (int s = 0; s < StreamCount; ++s) before[s] = accepted_[s].load();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int s = 0; s < StreamCount && Clock::now() < deadline; ++s) {
      while (accepted_[s].load() < before[s] + 3 && Clock::now() < deadline) {
        watchdog_.Beat(slot);
        std::this_thread::yield();
      }
    }
  }

  void CheckEveryAcceptedPacketArrived(int slot) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int s = 0; s < StreamCount; ++s) {
      const int64_t last = static_cast<int64_t>(accepted_[s].load()) - 1;
      while (deliveries_.streams[s].lastSeenShared.load() < last &&
             Clock::now() < deadline) {
        watchdog_.Beat(slot);
        std::this_thread::yield();
      }
      if (deliveries_.streams[s].lastSeenShared.load() != last) {
        findings_.Add("stream " + std::to_string(s) + ": accepted up to " +
                      std::to_string(last) + ", delivered up to " +
                      std::to_string(deliveries_.streams[s].lastSeenShared));
      }
    }
  }

  void Produce(int producer, int slot) {
    std::vector<unsigned char> bytes;
    int next = 0;
    while (!stopProducers_.load()) {
      const int stream = producer * StreamsPerProducer + next;
      next = (next + 1) % StreamsPerProducer;
      const uint64_t seq = accepted_[stream].load(std::memory_order_relaxed);
      BuildPacket(stream, seq, bytes);
      gate_.Enter();
      const int result =
          service_->PushStream(reinterpret_cast<Stream*>(bytes.data()));
      gate_.Leave();
      watchdog_.Beat(slot);
      counters_.pushes.fetch_add(1, std::memory_order_relaxed);
      if (result == Ok) {
        // Only this producer pushes the stream: sequence numbers of accepted
        // packets have no holes.
        accepted_[stream].fetch_add(1);
        counters_.accepted.fetch_add(1, std::memory_order_relaxed);
      } else if (result == QueueFull || result == NotRunning) {
        std::this_thread::yield();
      } else {
        findings_.Add("PushStream answered " + std::to_string(result));
      }
    }
  }

  void Join(int joiner, int slot) {
    std::mt19937 random(static_cast<unsigned>(joiner) + 7);
    StreamList group;
    while (!stopProducers_.load()) {
      int stream;
      do {
        stream = static_cast<int>(random() % StreamCount);
      } while (!IsVideo(stream));
      gate_.Enter();
      const int result = service_->GetBufferedVideoStream(IdOf(stream), group);
      CheckGroup(result, group);
      TestSupport::ReleaseCopies(group);  // before Leave: counted memory
      gate_.Leave();
      watchdog_.Beat(slot);
      counters_.fetches.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  }

  void CheckGroup(int result, const StreamList& group) {
    if (result != Ok && result != NoData && result != StreamNotFound) {
      findings_.Add("GetBufferedVideoStream answered " +
                    std::to_string(result));
      return;
    }
    if ((result == Ok) == group.empty()) {
      findings_.Add("GetBufferedVideoStream's answer and list disagree");
    }
    uint64_t expected = 0;
    bool first = true;
    for (const Stream* packet : group) {
      PacketStamp stamp;
      if (!ReadStamp(packet, stamp, findings_)) return;
      if (!first &&
          (stamp.seq != expected || packet->frameType == KeyFrameType)) {
        findings_.Add("a retrieved group with a hole or a key frame inside");
        return;
      }
      first = false;
      expected = stamp.seq + 1;
    }
    counters_.fetchedPackets.fetch_add(group.size(), std::memory_order_relaxed);
  }

  Findings findings_;
  Deliveries deliveries_;
  Counters counters_;
  Watchdog watchdog_;
  Gate gate_;
  InspectableService* service_ = nullptr;  // replaced only with the gate shut
  SoakObserver* observer_ = nullptr;
  std::atomic<uint64_t> accepted_[StreamCount] = {};
  std::atomic<bool> stopProducers_{false};
  std::atomic<bool> finished_{false};
  int64_t baselineBytes_ = 0;
  double elapsed_ = 0;
};

TEST(LiveMediaServiceSoak, SurvivesTeardownRacesWithoutLossOrLeak) {
  Soak soak;
  soak.Run(SoakSeconds());
  soak.Report();
  EXPECT_EQ(soak.findings().Count(), 0u) << soak.findings().Text();
  // A soak that did nothing proves nothing.
  EXPECT_GT(soak.counters().accepted.load(), 1000u);
  EXPECT_GT(soak.deliveries().calls.load(), 1000u);
  EXPECT_GT(soak.counters().fetchedPackets.load(), 0u);
  EXPECT_GT(soak.counters().stops + soak.counters().recreations +
                soak.counters().callbackStops,
            3u);
  EXPECT_GT(soak.counters().controlRaces.load(), 0u);
}

}  // namespace
}  // namespace Halvex
