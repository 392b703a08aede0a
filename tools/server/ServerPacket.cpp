/*
 * Builds packet blocks that carry the server's marks inside the service's packet header, reads
 * those marks back, and wraps packets in shared ownership. Both builders go through one writer,
 * and ReadMarks uses the same offsets, so writer and reader must change together, along with the
 * layout version.
 */
#include "ServerPacket.h"

#include <new>

#include "Halvex/HostKit/PacketBuilder.h"

namespace Halvex {
namespace Server {
namespace {

// With SequenceOffset at 4, the 8-byte fields lie end to end: sequence 4..11, decoding time
// 12..19, push time 20..27. Widening one would overwrite the next.
constexpr size_t VersionOffset = 2;
constexpr size_t FlagsOffset = 3;
constexpr size_t DtsOffset = 12;
constexpr size_t PushedOffset = 20;

using HostKit::GetHeaderField;
using HostKit::PutHeaderField;

}  // namespace

namespace {

// The host kit fills the header (and the payload, when `ts` is given); the
// server's own layout takes the place of the kit's marks.
void WriteServerPacket(unsigned char* raw, StreamKind kind, const StreamId& id,
                       const PacketMarks& marks, const unsigned char* ts,
                       size_t size) {
  HostKit::PacketBuilder(kind, id)
      .FrameType(kind == VideoKind && marks.keyFrame ? KeyFrameType
                                                     : uint16_t{0})
      .Payload(ts, static_cast<uint32_t>(size))
      .WriteTo(raw);
  // These writes must follow WriteTo, which would otherwise put the kit's marks over them.
  PutHeaderField<uint8_t>(raw, VersionOffset, ServerLayoutVersion);
  PutHeaderField<uint8_t>(raw, FlagsOffset, marks.keyFrame ? 1 : 0);
  PutHeaderField(raw, SequenceOffset, marks.sequence);
  PutHeaderField(raw, DtsOffset, marks.dts90k);
  PutHeaderField(raw, PushedOffset, marks.pushedNanos);
}

}  // namespace

std::vector<unsigned char> BuildServerPacket(StreamKind kind,
                                             const StreamId& id,
                                             const PacketMarks& marks,
                                             const unsigned char* ts,
                                             size_t size) {
  std::vector<unsigned char> block(sizeof(Stream) + size);
  WriteServerPacket(block.data(), kind, id, marks, ts, size);
  return block;
}

void BuildServerPacketInto(std::vector<unsigned char>& block, StreamKind kind,
                           const StreamId& id, const PacketMarks& marks,
                           const unsigned char* ts, size_t size) {
  // Grown only: a smaller packet reuses the room, and nothing is zeroed
  // that the payload overwrites.
  if (block.size() < sizeof(Stream) + size) block.resize(sizeof(Stream) + size);
  WriteServerPacket(block.data(), kind, id, marks, ts, size);
}

bool ReadMarks(const Stream* packet, PacketMarks& marks) {
  // Every check comes before the first write to `marks`, which is how a refused packet leaves it
  // untouched.
  if (packet == nullptr || packet->headerSize != StreamHeaderSize) return false;
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(packet);
  if (raw[VersionOffset] != ServerLayoutVersion) return false;
  marks.keyFrame = (raw[FlagsOffset] & 1) != 0;
  marks.sequence = GetHeaderField<uint64_t>(raw, SequenceOffset);
  marks.dts90k = GetHeaderField<int64_t>(raw, DtsOffset);
  marks.pushedNanos = GetHeaderField<uint64_t>(raw, PushedOffset);
  return true;
}

HostKit::PacketIdentity ServerIdentity() {
  return HostKit::IdentityAtHeaderOffset(SequenceOffset);
}

SharedPacket AdoptServiceCopy(Stream* copy) {
  try {
    return SharedPacket(copy, StreamCopyDeleter());
  } catch (const std::bad_alloc&) {
    // shared_ptr releases the copy itself when its control block fails.
    return nullptr;
  }
}

SharedPacket CopyShownPacket(const Stream& packet) {
  if (PacketSize(&packet) < sizeof(Stream)) return nullptr;
  StreamCopy copy = CopyStream(&packet);
  if (!copy) return nullptr;
  // release() gives up the copy's ownership, so from here AdoptServiceCopy must free it even when
  // it returns null.
  return AdoptServiceCopy(copy.release());
}

}  // namespace Server
}  // namespace Halvex
