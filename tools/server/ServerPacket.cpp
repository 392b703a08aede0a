#include "ServerPacket.h"

#include <new>

#include "Halvex/HostKit/PacketBuilder.h"

namespace Halvex {
namespace Server {
namespace {

constexpr size_t VersionOffset = 2;
constexpr size_t FlagsOffset = 3;
constexpr size_t DtsOffset = 12;
constexpr size_t PushedOffset = 20;

using HostKit::GetHeaderField;
using HostKit::PutHeaderField;

}  // namespace

std::vector<unsigned char> BuildServerPacket(StreamKind kind,
                                             const StreamId& id,
                                             const PacketMarks& marks,
                                             const unsigned char* ts,
                                             size_t size) {
  // The host kit fills the header and the payload; the server's own layout
  // takes the place of the kit's marks.
  std::vector<unsigned char> block =
      HostKit::PacketBuilder(kind, id)
          .FrameType(kind == VideoKind && marks.keyFrame ? KeyFrameType
                                                         : uint16_t{0})
          .Payload(ts, static_cast<uint32_t>(size))
          .Build();
  unsigned char* raw = block.data();
  PutHeaderField<uint8_t>(raw, VersionOffset, ServerLayoutVersion);
  PutHeaderField<uint8_t>(raw, FlagsOffset, marks.keyFrame ? 1 : 0);
  PutHeaderField(raw, SequenceOffset, marks.sequence);
  PutHeaderField(raw, DtsOffset, marks.dts90k);
  PutHeaderField(raw, PushedOffset, marks.pushedNanos);
  return block;
}

bool ReadMarks(const Stream* packet, PacketMarks& marks) {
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
  return AdoptServiceCopy(copy.release());
}

}  // namespace Server
}  // namespace Halvex
