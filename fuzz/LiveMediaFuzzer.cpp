// A libFuzzer target that drives one service per input through a sequence of
// host calls read from the input, and checks every callback and every answer
// against a small model of what the service promises.
//
// The worker is asynchronous, so the target makes its passes predictable:
// each push runs with the service lock held by the target (a "held" run of
// pushes keeps it for several), the model works out the pass the worker will
// make once the lock is given back, and the target then waits until the
// worker has nothing left. Every pass then shows exactly the calls the model
// expects, and every answer of intake and retrieval is known in advance.
//
// Input: a sequence of operations, each an opcode byte and its arguments,
// read front to back (fuzz/make_corpus.py writes seeds in this form).
// Findings are reported by abort(), which libFuzzer records as a crash.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Halvex/LiveMediaService.h"
#include "live_media/IntakeShard.h"

namespace Halvex {
namespace {

using Bytes = std::vector<unsigned char>;
using Group = std::vector<Bytes>;

// Far fewer operations than either group cap allows packets or bytes (each
// packet is at most 109 + 255 bytes), so the model never meets the caps.
constexpr size_t MaxOperations = 1500;
constexpr uint32_t MaxPayload = 255;
static_assert(MaxOperations < LiveMediaService::MaxBufferedPackets,
              "the model does not follow a dropped group");
static_assert(MaxOperations * (StreamHeaderSize + MaxPayload) <
                  LiveMediaService::MaxBufferedBytes,
              "the model does not follow a dropped group");

// How long the worker may take to empty its queues before the target calls
// it a stall.
constexpr auto DrainLimit = std::chrono::seconds(10);

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "live media fuzzer: %s\n", what);
  std::abort();
}

// Reads the input front to back; past its end every read yields zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U32() {  // little-endian, as the header's sizes
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
  // Up to `count` bytes; fewer when the input ends first.
  Bytes Take(size_t count) {
    const size_t n = count < Remaining() ? count : Remaining();
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum Operation : uint8_t {
  PushOne,   // push a packet, then let the worker pass it
  PushHeld,  // push a packet while the worker is held off
  PushNull,
  Release,  // let the worker pass what the held pushes left
  Fetch,
  SetObserverOp,
  StopOp,
  StartOp,
  DestroyOp,
  CreateOp,
  ProbeOp,  // toggle retrievals from inside video callbacks
  EndOp,    // end a stream of the pool, worker held off or not
  OperationCount
};

struct StreamKey {
  uint8_t kind;
  StreamId id;
  bool operator<(const StreamKey& other) const {
    if (kind != other.kind) return kind < other.kind;
    return id < other.id;
  }
};

// What the service should hold for one stream record.
struct StreamModel {
  Group group;                      // video: the current group
  Group waiting;                    // accepted while the worker was held off
  std::deque<Group> expectedCalls;  // what the observer must see next
};

class ModelObserver;

struct Model {
  std::map<StreamKey, StreamModel> streams;  // the service's records
  // Records that EndStream took out, oldest first, until the observer has
  // seen what they still had waiting; the worker serves them before the
  // record a later push makes under the same key.
  std::map<StreamKey, std::deque<StreamModel>> ended;
  const ModelObserver* registered = nullptr;
  // When set, each video callback fetches the group again from inside the
  // callback (the lock is recursive) and must get copies of the very list
  // it was shown.
  const LiveMediaService* probe = nullptr;
  bool created = false;
  bool running = false;

  // The pass the worker makes over one stream's waiting packets, as the
  // service's contract describes it.
  void Pass(const StreamKey& key, StreamModel& stream) {
    const bool observed = registered != nullptr;
    if (key.kind == AudioKind) {
      if (observed) stream.expectedCalls.push_back(stream.waiting);
      stream.waiting.clear();
      return;
    }
    bool moved = false;
    for (Bytes& packet : stream.waiting) {
      const Stream* header = reinterpret_cast<const Stream*>(packet.data());
      if (header->frameType == KeyFrameType) {
        if (observed && moved && !stream.group.empty()) {
          stream.expectedCalls.push_back(stream.group);
        }
        stream.group.clear();
      }
      stream.group.push_back(std::move(packet));
      moved = true;
    }
    stream.waiting.clear();
    if (observed && moved && !stream.group.empty()) {
      stream.expectedCalls.push_back(stream.group);
    }
  }

  void Seen(const ModelObserver* observer, uint8_t kind, const StreamId& id,
            const StreamList& list) {
    if (observer != registered) Finding("a replaced observer was called");
    const StreamKey key{kind, id};
    std::deque<StreamModel>* generations = nullptr;
    auto gone = ended.find(key);
    if (gone != ended.end()) {
      generations = &gone->second;
      while (!generations->empty() &&
             generations->front().expectedCalls.empty()) {
        generations->pop_front();
      }
      if (generations->empty()) generations = nullptr;
    }
    std::deque<Group>* calls = nullptr;
    if (generations != nullptr) {
      calls = &generations->front().expectedCalls;
    } else {
      auto at = streams.find(key);
      if (at == streams.end()) Finding("a call for a stream without a record");
      calls = &at->second.expectedCalls;
    }
    std::deque<Group>& expected = *calls;
    if (expected.empty()) Finding("a call the model did not expect");
    const Group& want = expected.front();
    if (want.size() != list.size()) Finding("a call with the wrong packets");
    size_t i = 0;
    for (const Stream* packet : list) {
      const Bytes& bytes = want[i++];
      if (PacketSize(packet) != bytes.size() ||
          std::memcmp(packet, bytes.data(), bytes.size()) != 0) {
        Finding("a packet changed or out of order");
      }
    }
    expected.pop_front();
    // An ended stream's group is no longer to be fetched.
    if (kind == VideoKind && probe != nullptr && generations == nullptr) {
      Probe(id, list);
    }
  }

  void Probe(const StreamId& id, const StreamList& shown) const {
    StreamList copies;
    if (probe->GetBufferedVideoStream(id, copies) != Ok) {
      Finding("a group shown to the observer could not be fetched");
    }
    if (copies.size() != shown.size()) Finding("a fetch inside a callback");
    auto copy = copies.begin();
    for (const Stream* packet : shown) {
      if (*copy == packet || PacketSize(*copy) != PacketSize(packet) ||
          std::memcmp(*copy, packet, PacketSize(packet)) != 0) {
        Finding("a fetch inside a callback returned other packets");
      }
      ++copy;
    }
    ReleaseStreamList(copies);
  }
};

class ModelObserver final : public LiveMediaServiceObserver {
 public:
  explicit ModelObserver(Model& model) : model_(model) {}
  virtual ~ModelObserver() = default;

  int OnVideoStream(const StreamId& id, StreamList& group) override {
    model_.Seen(this, VideoKind, id, group);
    return 0;
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    model_.Seen(this, AudioKind, id, packets);
    return 0;
  }

 private:
  Model& model_;
};

class FuzzService : public LiveMediaService {
 public:
  ~FuzzService() override { Stop(); }

  // True once no accepted packet waits for the worker: a copy counts as
  // waiting from its acceptance until its pass, callbacks included, is over.
  bool Idle() const {
    for (IntakeShard& shard : intake->shards) {
      live_media::ShardLocker hold(shard.lock);
      if (!shard.arrivals.empty()) return false;
      for (const LiveStreamsMap* map : {&shard.video, &shard.audio}) {
        for (const auto& entry : *map) {
          if (entry.second->waiting != 0) return false;
        }
      }
    }
    return true;
  }
  const Cs& ServiceLock() const { return lock; }
};

StreamId PoolId(uint8_t index) {
  StreamId id{};
  id.guid.bytes[0] = static_cast<uint8_t>(0xA0 + (index & 1));
  id.subId = static_cast<uint8_t>(index >> 1);  // same guid, two subIds
  return id;
}

class Session {
 public:
  Session() : observers_{ModelObserver(model_), ModelObserver(model_)} {}

  void Run(InputReader& input) {
    if (service_.Create() != Ok) Finding("Create failed");
    model_.created = true;
    Register(&observers_[0]);
    Expect(service_.Start(), Ok, "Start");
    model_.running = true;

    for (size_t n = 0; n < MaxOperations && input.Remaining() != 0; ++n) {
      const uint8_t op = input.Byte() % OperationCount;
      switch (op) {
        case PushOne:
          Push(input);
          ReleaseWorker();
          break;
        case PushHeld: Push(input); break;
        case PushNull:
          Expect(service_.PushStream(nullptr), InvalidArgument, "null push");
          break;
        case Release: ReleaseWorker(); break;
        case Fetch: FetchGroup(input); break;
        case SetObserverOp: {
          const uint8_t which = input.Byte() % 3;
          Register(which == 0 ? nullptr : &observers_[which - 1]);
          break;
        }
        case StopOp:
          ReleaseWorker();
          service_.Stop();
          model_.running = false;
          model_.streams.clear();
          model_.ended.clear();
          break;
        case StartOp:
          ReleaseWorker();
          Expect(service_.Start(), model_.created ? Ok : Failed, "Start");
          if (model_.created) model_.running = true;
          break;
        case DestroyOp:
          ReleaseWorker();
          service_.Destroy();
          model_.created = model_.running = false;
          model_.streams.clear();
          model_.ended.clear();
          break;
        case ProbeOp:
          // Set while the worker cannot be inside a callback: it is idle or
          // waits for the lock this thread holds.
          {
            CsLocker hold(service_.ServiceLock());
            model_.probe = model_.probe != nullptr ? nullptr : &service_;
          }
          break;
        case CreateOp:
          ReleaseWorker();
          Expect(service_.Create(), Ok, "Create");
          model_.created = true;
          break;
        case EndOp: End(input); break;
      }
    }
    ReleaseWorker();
    // Destruction stops a worker that still runs and must release every copy
    // it holds; the leak checker sees what it does not.
  }

 private:
  static void Expect(int got, int want, const char* what) {
    if (got != want) {
      std::fprintf(stderr, "%s answered %d, expected %d\n", what, got, want);
      Finding("an unexpected answer");
    }
  }

  void Register(const ModelObserver* observer) {
    service_.SetObserver(const_cast<ModelObserver*>(observer));
    model_.registered = observer;
  }

  // A packet of up to MaxPayload payload bytes taken from the input, its
  // header either taken whole from the input or built from a few choices.
  // The buffer is exactly as long as the bytes the header declares (when it
  // declares a valid length), so reading past them is a finding of the
  // sanitizer.
  Bytes MakePacket(InputReader& input) {
    const uint8_t flags = input.Byte();
    Bytes header(StreamHeaderSize, 0);
    if (flags & 0x01) {
      const Bytes raw = input.Take(StreamHeaderSize);
      if (!raw.empty()) std::memcpy(header.data(), raw.data(), raw.size());
    } else {
      Stream* h = reinterpret_cast<Stream*>(header.data());
      for (size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<unsigned char>(serial_ * 31u + i);
      }
      h->headerSize = (flags & 0x02) ? input.Byte() : StreamHeaderSize;
      h->kind = static_cast<uint8_t>((flags >> 2) & 3);
      if (h->kind == 0) h->kind = VideoKind;  // keep invalid kinds rarer
      if (flags & 0x10) {
        h->kind = static_cast<uint8_t>(input.Byte());
      }
      h->frameType = (flags & 0x20) ? KeyFrameType : input.Byte() % 4;
      h->streamId = PoolId(input.Byte() % 4);
    }
    ++serial_;
    const Bytes payload = input.Take(input.Byte());  // at most MaxPayload
    const uint32_t given = static_cast<uint32_t>(payload.size());

    Stream* h = reinterpret_cast<Stream*>(header.data());
    if (flags & 0x40) {
      // Arbitrary sizes; they may wrap, also past the header's length.
      h->size1 = input.U32();
      h->size2 = input.U32();
    } else if (!(flags & 0x01)) {
      h->size1 = (flags & 0x80) ? input.U32() : given / 2;
      h->size2 = given - h->size1;  // the sum wraps when size1 > given
    }
    if (!SizesWrap(h) && uint64_t{h->size1} + h->size2 > given) {
      // Declares more than the producer has: no valid host does that, so
      // bring the sizes back within the bytes given.
      h->size2 = given - h->size1;
    }
    Bytes packet = header;
    packet.insert(packet.end(), payload.begin(), payload.end());
    if (h->headerSize == StreamHeaderSize && !SizesWrap(h)) {
      packet.resize(PacketSize(h));
    }
    return packet;
  }

  static bool SizesWrap(const Stream* h) {
    return uint64_t{StreamHeaderSize} + h->size1 + h->size2 > UINT32_MAX;
  }

  // The answer intake owes for `packet`, with the model changed to match.
  int ExpectedIntake(const Bytes& packet) {
    const Stream* h = reinterpret_cast<const Stream*>(packet.data());
    if (h->kind != VideoKind && h->kind != AudioKind) return InvalidArgument;
    // A length that wraps past 32 bits would make a truncated copy.
    if (h->headerSize != StreamHeaderSize || SizesWrap(h)) {
      return InvalidArgument;
    }
    if (!model_.running) return NotRunning;
    const StreamKey key{h->kind, h->streamId};
    StreamModel& stream = model_.streams[key];  // the record comes to be
    if (stream.waiting.size() >= LiveMediaService::MaxIncomingPackets) {
      return QueueFull;
    }
    stream.waiting.push_back(packet);
    lastId_ = h->streamId;
    return Ok;
  }

  void Push(InputReader& input) {
    Bytes packet = MakePacket(input);
    // The worker waits for the lock, so the model can settle the packet's
    // answer before a pass could take it.
    if (!held_) held_ = std::make_unique<CsLocker>(service_.ServiceLock());
    const int want = ExpectedIntake(packet);
    Expect(service_.PushStream(reinterpret_cast<Stream*>(packet.data())), want,
           "PushStream");
  }

  // Gives the worker the lock back and waits until it has passed every
  // packet the held pushes left.
  void ReleaseWorker() {
    if (!held_) return;
    for (auto& entry : model_.ended) {
      for (StreamModel& generation : entry.second) {
        if (!generation.waiting.empty()) model_.Pass(entry.first, generation);
      }
    }
    for (auto& entry : model_.streams) {
      if (!entry.second.waiting.empty()) model_.Pass(entry.first, entry.second);
    }
    held_.reset();
    const auto deadline = std::chrono::steady_clock::now() + DrainLimit;
    while (!service_.Idle()) {
      if (std::chrono::steady_clock::now() > deadline) {
        Finding("the worker left accepted packets waiting");
      }
      std::this_thread::yield();
    }
    CsLocker hold(service_.ServiceLock());
    for (const auto& entry : model_.streams) {
      if (!entry.second.expectedCalls.empty()) {
        Finding("an accepted packet never reached the observer");
      }
    }
    for (const auto& entry : model_.ended) {
      for (const StreamModel& generation : entry.second) {
        if (!generation.expectedCalls.empty()) {
          Finding("a packet accepted before EndStream never arrived");
        }
      }
    }
    model_.ended.clear();
  }

  // Ends both kinds of a pool stream. What they still have waiting must be
  // shown when the worker passes, before anything pushed to the id later.
  void End(InputReader& input) {
    const StreamId id = PoolId(input.Byte() % 4);
    int want = StreamNotFound;
    for (uint8_t kind : {VideoKind, AudioKind}) {
      auto at = model_.streams.find(StreamKey{kind, id});
      if (at == model_.streams.end()) continue;
      want = Ok;
      model_.ended[at->first].push_back(std::move(at->second));
      model_.streams.erase(at);
    }
    Expect(service_.EndStream(id), want, "EndStream");
  }

  void FetchGroup(InputReader& input) {
    const uint8_t choice = input.Byte();
    const StreamId id = (choice & 4) ? lastId_ : PoolId(choice & 3);
    const size_t own = (choice >> 3) % 3;  // entries the caller's list holds
    StreamList list;
    for (size_t i = 0; i < own; ++i) {
      auto* mine = new unsigned char[StreamHeaderSize]();
      mine[0] = static_cast<unsigned char>(0xC0 + i);
      list.push_back(reinterpret_cast<Stream*>(mine));
    }
    const Stream* first = own != 0 ? list.front() : nullptr;

    auto at = model_.streams.find(StreamKey{VideoKind, id});
    const int result = service_.GetBufferedVideoStream(id, list);
    if (at == model_.streams.end()) {
      Expect(result, StreamNotFound, "GetBufferedVideoStream");
      if (list.size() != own) Finding("a refused retrieval changed the list");
    } else {
      const Group& group = at->second.group;
      Expect(result, own + group.size() == 0 ? NoData : Ok,
             "GetBufferedVideoStream");
      if (list.size() != own + group.size()) Finding("a short retrieval");
      auto copy = list.begin();
      for (size_t i = 0; i < own; ++i, ++copy) {
        const auto* mine = reinterpret_cast<const unsigned char*>(*copy);
        if (mine[0] != 0xC0 + i) Finding("retrieval touched the caller's own");
      }
      if (own != 0 && list.front() != first) Finding("retrieval reordered");
      for (const Bytes& bytes : group) {
        if (PacketSize(*copy) != bytes.size() ||
            std::memcmp(*copy, bytes.data(), bytes.size()) != 0) {
          Finding("a retrieved copy differs from the group");
        }
        ++copy;
      }
    }
    ReleaseStreamList(list);
  }

  Model model_;
  ModelObserver observers_[2];
  FuzzService service_;  // after the observers: it must go first
  std::unique_ptr<CsLocker> held_;
  StreamId lastId_ = PoolId(0);
  uint32_t serial_ = 0;
};

}  // namespace
}  // namespace Halvex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Halvex::InputReader input(data, size);
  Halvex::Session session;
  session.Run(input);
  return 0;
}
