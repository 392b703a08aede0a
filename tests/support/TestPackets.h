// Test helpers: packets built as byte blocks, stream ids, and a service whose
// protected state a test may read.
//
// Thread-safety: PacketBytes and the id helpers are plain values. The
// inspection methods of InspectableService take the service lock.

#ifndef HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_
#define HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Halvex/HostKit/PacketBuilder.h"
#include "Halvex/LiveMediaService.h"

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
      {offsetof(Stream, opaque2), offsetof(Stream, opaque2) + sizeof(Stream::opaque2)},
      {offsetof(Stream, opaque3), offsetof(Stream, opaque3) + sizeof(Stream::opaque3)},
      {offsetof(Stream, opaque4), offsetof(Stream, opaque4) + sizeof(Stream::opaque4)},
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
    for (size_t i = sizeof(Stream); i < bytes_.size(); ++i) bytes_[i] = pattern(i);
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

  size_t IncomingCount(uint8_t kind, const StreamId& id) const {
    CsLocker hold(lock);
    const LiveStreamsMap& map = kind == VideoKind ? videoStreams : audioStreams;
    auto at = map.find(id);
    return at == map.end() || at->second == nullptr
               ? 0
               : at->second->incoming.size();
  }
  bool HasRecord(uint8_t kind, const StreamId& id) const {
    CsLocker hold(lock);
    const LiveStreamsMap& map = kind == VideoKind ? videoStreams : audioStreams;
    return map.count(id) != 0;
  }
  size_t RecordCount() const {
    CsLocker hold(lock);
    return videoStreams.size() + audioStreams.size();
  }
  std::vector<StreamId> Queue(uint8_t kind) const {
    CsLocker hold(lock);
    const StreamIdList& queue = kind == VideoKind ? videoQueue : audioQueue;
    return std::vector<StreamId>(queue.begin(), queue.end());
  }
  // Holds the service lock for as long as the returned guard lives; the
  // worker cannot start a half meanwhile.
  const Cs& ServiceLock() const { return lock; }
  bool Running() const { return IsThreadRunning() != 0; }
};

}  // namespace TestSupport
}  // namespace Halvex

#endif  // HALVEX_TESTS_SUPPORT_TEST_PACKETS_H_
