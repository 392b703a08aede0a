// Test helpers: packets built as byte blocks, stream ids, and a service whose
// protected state a test may read.
//
// Thread-safety: PacketBytes and the id helpers are plain values. The
// inspection methods of InspectableService take the shard locks they read
// under, never the service lock.

#ifndef HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_
#define HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "Halvex/HostKit/PacketBuilder.h"
#include "Halvex/LiveMediaService.h"
#include "live_media/IntakeShard.h"

namespace Halvex {
namespace TestSupport {

inline StreamId MakeId(uint8_t first, uint8_t subId = 0) {
  StreamId id{};
  id.guid.bytes[0] = first;
  id.guid.bytes[15] = static_cast<uint8_t>(first ^ 0x5A);
  id.subId = subId;
  return id;
}

// The header's opaque bytes that the marks leave free, [begin, end).
struct OpaqueArea {
  size_t begin;
  size_t end;
};
inline const std::vector<OpaqueArea>& OpaqueAreas() {
  static const std::vector<OpaqueArea> areas = {
      {HostKit::PacketMarks::PayloadLengthOffset + 4,
       offsetof(Stream, opaque1) + sizeof(Stream::opaque1)},
      {offsetof(Stream, opaque2),
       offsetof(Stream, opaque2) + sizeof(Stream::opaque2)},
      {offsetof(Stream, opaque3),
       offsetof(Stream, opaque3) + sizeof(Stream::opaque3)},
      {offsetof(Stream, opaque4),
       offsetof(Stream, opaque4) + sizeof(Stream::opaque4)},
  };
  return areas;
}

// A packet: header then payload, in one contiguous block, built by the host
// kit's PacketBuilder with `tag` as its tag mark. The payload and every
// opaque header byte beside the marks derive from `tag` too, so copies can
// be checked byte for byte, the host's opaque bytes included.
class PacketBytes {
 public:
  PacketBytes(uint8_t kind, const StreamId& id, uint16_t frameType,
              uint32_t payloadSize, uint32_t tag)
      : bytes_(sizeof(Stream) + payloadSize) {
    HostKit::PacketMarks marks;
    marks.tag = tag;
    HostKit::PacketBuilder(kind, id)
        .FrameType(frameType)
        .PayloadLength(payloadSize)
        .Size1(payloadSize / 2)
        .Marks(marks)
        .WriteTo(bytes_.data());
    const auto pattern = [tag](size_t i) {
      return static_cast<unsigned char>((tag * 131u + i * 7u) & 0xFF);
    };
    for (size_t i = sizeof(Stream); i < bytes_.size(); ++i)
      bytes_[i] = pattern(i);
    for (const OpaqueArea& area : OpaqueAreas()) {
      for (size_t i = area.begin; i < area.end; ++i) bytes_[i] = pattern(i);
    }
  }

  Stream* get() { return reinterpret_cast<Stream*>(bytes_.data()); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The tag a PacketBytes was built with.
inline uint32_t TagOf(const Stream* packet) {
  return HostKit::ReadPacketMarks(*packet).tag;
}

inline bool SameBytes(const Stream* copy, const PacketBytes& original) {
  return PacketSize(copy) == original.bytes().size() &&
         std::memcmp(copy, original.bytes().data(), original.bytes().size()) ==
             0;
}

// Releases copies handed to a caller, as a host does.
inline void ReleaseCopies(StreamList& list) { ReleaseStreamList(list); }

// Reads the protected state of a LiveMediaService and reaches its protected
// copy helpers.
class InspectableService : public LiveMediaService {
 public:
  // A derived service stops the worker before its own part goes.
  ~InspectableService() override { Stop(); }

  using LiveMediaService::ClearStream;
  using LiveMediaService::ClearStreamList;
  using LiveMediaService::CloneStream;

  // Copies of the stream accepted and not yet handled by the worker.
  size_t IncomingCount(uint8_t kind, const StreamId& id) const {
    const LiveStreams* record = nullptr;
    size_t waiting = 0;
    WithMap(kind, id, [&](const LiveStreamsMap& map) {
      auto at = map.find(id);
      record = at == map.end() ? nullptr : at->second;
      if (record != nullptr) waiting = record->waiting;
    });
    return waiting;
  }
  // Waits up to 10 s until no copy of the stream counts against the cap:
  // the worker's pass over them has ended, which is a moment after the
  // observer saw them. False on time out.
  bool WaitUntilHandled(uint8_t kind, const StreamId& id) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IncomingCount(kind, id) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool HasRecord(uint8_t kind, const StreamId& id) const {
    bool found = false;
    WithMap(kind, id,
            [&](const LiveStreamsMap& map) { found = map.count(id) != 0; });
    return found;
  }
  size_t RecordCount() const {
    size_t count = 0;
    for (IntakeShard& shard : intake->shards) {
      live_media::ShardLocker hold(shard.lock);
      count += shard.video.size() + shard.audio.size();
    }
    return count;
  }
  // The streams of `kind` with copies waiting for the worker, in id order.
  std::vector<StreamId> Queue(uint8_t kind) const {
    std::vector<StreamId> ids;
    for (IntakeShard& shard : intake->shards) {
      live_media::ShardLocker hold(shard.lock);
      for (const auto& entry : kind == VideoKind ? shard.video : shard.audio) {
        if (entry.second->waiting != 0) ids.push_back(entry.first);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Holds the service lock for as long as the returned guard lives; the
  // worker cannot start a half meanwhile.
  const Cs& ServiceLock() const { return lock; }
  bool Running() const { return IsThreadRunning() != 0; }

 private:
  template <typename Visit>
  void WithMap(uint8_t kind, const StreamId& id, Visit visit) const {
    IntakeShard& shard = intake->ShardFor(id, kind);
    live_media::ShardLocker hold(shard.lock);
    visit(kind == VideoKind ? shard.video : shard.audio);
  }
};

}  // namespace TestSupport
}  // namespace Halvex

#endif  // HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_
