#include "ServerPacket.h"

#include <cstring>
#include <new>

namespace Halvex {
namespace Server {
namespace {

constexpr size_t FlagsOffset = 3;
constexpr size_t DtsOffset = 12;
constexpr size_t PushedOffset = 20;

template <typename T>
void Put(unsigned char* header, size_t offset, T value) {
  std::memcpy(header + offset, &value, sizeof value);
}
template <typename T>
T Get(const unsigned char* header, size_t offset) {
  T value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

}  // namespace

std::vector<unsigned char> BuildServerPacket(StreamKind kind,
                                             const StreamId& id,
                                             const PacketMarks& marks,
                                             const unsigned char* ts,
                                             size_t size) {
  std::vector<unsigned char> block(sizeof(Stream) + size, 0);
  Stream header{};
  header.headerSize = StreamHeaderSize;
  header.kind = kind;
  header.frameType =
      kind == VideoKind && marks.keyFrame ? KeyFrameType : uint16_t{0};
  header.streamId = id;
  header.size1 = static_cast<uint32_t>(size);
  header.size2 = 0;
  std::memcpy(block.data(), &header, sizeof header);
  unsigned char* raw = block.data();
  raw[2] = ServerLayoutVersion;
  raw[FlagsOffset] = marks.keyFrame ? 1 : 0;
  Put(raw, SequenceOffset, marks.sequence);
  Put(raw, DtsOffset, marks.dts90k);
  Put(raw, PushedOffset, marks.pushedNanos);
  if (size > 0) std::memcpy(raw + sizeof(Stream), ts, size);
  return block;
}

bool ReadMarks(const Stream* packet, PacketMarks& marks) {
  if (packet == nullptr || packet->headerSize != StreamHeaderSize) return false;
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(packet);
  if (raw[2] != ServerLayoutVersion) return false;
  marks.keyFrame = (raw[FlagsOffset] & 1) != 0;
  marks.sequence = Get<uint64_t>(raw, SequenceOffset);
  marks.dts90k = Get<int64_t>(raw, DtsOffset);
  marks.pushedNanos = Get<uint64_t>(raw, PushedOffset);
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
