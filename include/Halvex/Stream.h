// Stream: one media packet, a fixed 109-byte header followed by its payload;
// StreamId: the identity of a stream; the list types the service moves them
// in.
//
// A packet is a contiguous, byte-packed block. Multi-byte fields are
// little-endian. The service reads only the named fields; the opaque areas and
// the payload travel unchanged in every copy, so a host may keep its own data
// (sequence numbers, timestamps) there.
//
// Thread-safety: plain values; distinct objects may be used from any thread.

#ifndef HALVEX_STREAM_H_
#define HALVEX_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "Halvex/Guid.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the packet header is little-endian; big-endian hosts are not supported"
#endif

namespace Halvex {

#pragma pack(push, 1)

struct StreamId {
  Guid guid;
  uint8_t subId;

  bool operator==(const StreamId& other) const {
    return subId == other.subId && guid.Compare(other.guid) == 0;
  }
  bool operator!=(const StreamId& other) const { return !(*this == other); }
  // Guid first, then the smaller subId.
  bool operator<(const StreamId& other) const {
    const int c = guid.Compare(other.guid);
    if (c != 0) return c < 0;
    return subId < other.subId;
  }
};

// Values of Stream::kind.
enum StreamKind : uint8_t {
  VideoKind = 1,
  AudioKind = 2,
};

// The value of Stream::frameType that marks a key frame: the start of a
// stream's new group.
constexpr uint16_t KeyFrameType = 2;

// The only valid value of Stream::headerSize, and the header's length.
constexpr uint8_t StreamHeaderSize = 109;

struct Stream {
  uint8_t headerSize;   // 109
  uint8_t kind;         // VideoKind or AudioKind
  uint8_t opaque1[50];  // bytes 2..51, the host's
  uint16_t frameType;   // KeyFrameType marks a key frame (video)
  uint8_t opaque2[3];   // bytes 54..56, the host's
  StreamId streamId;    // bytes 57..73
  uint8_t opaque3[8];   // bytes 74..81, the host's
  uint32_t size1;       // first part of the payload length
  uint32_t size2;       // second part of the payload length
  uint8_t opaque4[19];  // bytes 90..108, the host's
  // The payload, size1 + size2 bytes, follows the header.
};

#pragma pack(pop)

static_assert(sizeof(StreamId) == 17, "StreamId is 17 bytes");
static_assert(alignof(StreamId) == 1, "StreamId is byte aligned");
static_assert(sizeof(Stream) == StreamHeaderSize, "the header is 109 bytes");
static_assert(alignof(Stream) == 1, "a header can start at any byte");
static_assert(offsetof(Stream, headerSize) == 0, "headerSize at 0");
static_assert(offsetof(Stream, kind) == 1, "kind at 1");
static_assert(offsetof(Stream, opaque1) == 2, "opaque1 at 2");
static_assert(offsetof(Stream, frameType) == 52, "frameType at 52");
static_assert(offsetof(Stream, opaque2) == 54, "opaque2 at 54");
static_assert(offsetof(Stream, streamId) == 57, "streamId at 57");
static_assert(offsetof(Stream, streamId) + offsetof(StreamId, subId) == 73,
              "subId at 73");
static_assert(offsetof(Stream, opaque3) == 74, "opaque3 at 74");
static_assert(offsetof(Stream, size1) == 82, "size1 at 82");
static_assert(offsetof(Stream, size2) == 86, "size2 at 86");
static_assert(offsetof(Stream, opaque4) == 90, "opaque4 at 90");

// Lists of packet copies. A list the service holds or hands over owns the
// copies it points to; each is released with delete[] of unsigned char*.
using StreamList = std::list<Stream*>;
// A work queue of stream ids.
using StreamIdList = std::list<StreamId>;

// A packet's length, header included: 109 + size1 + size2 as unsigned 32-bit
// numbers (the sum wraps). 0 for a null packet or one whose headerSize is not
// 109. A result below 109 means the sizes wrapped: the packet is malformed.
inline uint32_t PacketSize(const Stream* packet) {
  if (packet == nullptr || packet->headerSize != StreamHeaderSize) return 0;
  return static_cast<uint32_t>(StreamHeaderSize) + packet->size1 +
         packet->size2;
}

// The payload that follows a header.
inline unsigned char* StreamPayload(Stream* packet) {
  return reinterpret_cast<unsigned char*>(packet) + sizeof(Stream);
}
inline const unsigned char* StreamPayload(const Stream* packet) {
  return reinterpret_cast<const unsigned char*>(packet) + sizeof(Stream);
}

// Owning packet copies. Every copy the service hands over is one block
// allocated as unsigned char[], and a host may release it with
// `delete[] reinterpret_cast<unsigned char*>(packet)`; these helpers do
// exactly that, so that a host need not write the cast. They are inline and
// header-only: they add nothing to the library's ABI, and a copy released
// by one is released as the plain rule says.
struct StreamCopyDeleter {
  void operator()(Stream* packet) const noexcept {
    delete[] reinterpret_cast<unsigned char*>(packet);
  }
};
// One packet copy, owned.
using StreamCopy = std::unique_ptr<Stream, StreamCopyDeleter>;

// Releases every copy in `list` and empties it: for the list
// GetBufferedVideoStream filled.
inline void ReleaseStreamList(StreamList& list) noexcept {
  for (Stream* packet : list) StreamCopyDeleter()(packet);
  list.clear();
}

// A copy of `packet`'s PacketSize bytes, made as the service makes its
// copies; null if memory runs out.
inline StreamCopy CopyStream(const Stream* packet) {
  const uint32_t size = PacketSize(packet);
  unsigned char* copy = new (std::nothrow) unsigned char[size];
  if (copy == nullptr) return nullptr;
  if (size != 0) std::memcpy(copy, packet, size);
  return StreamCopy(reinterpret_cast<Stream*>(copy));
}

}  // namespace Halvex

#endif  // HALVEX_STREAM_H_
