/*
 * Builds the demo's packets and checks them on arrival. Both sides derive the payload from a seed
 * made of kind, stream index and identity, so the check recomputes the expected bytes from the
 * packet's own header and marks and needs no stored copy. FillPayload and the loop in PacketIntact
 * must therefore stay in step, word for word.
 */
#include "DemoPackets.h"

namespace Halvex {
namespace Demo {
namespace {

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  return value;
}

// The kind sits in the top byte and the stream index starts at bit 32, so the two stay apart while
// the index is below 2^24; the options allow at most 100000 streams of a kind.
uint64_t PatternSeed(uint8_t kind, uint32_t streamIndex, uint64_t identity) {
  return Mix((static_cast<uint64_t>(kind) << 56) ^
             (static_cast<uint64_t>(streamIndex) << 32) ^ Mix(identity));
}

// Word k of the pattern; cheap enough to check every packet on the worker.
uint64_t PatternWord(uint64_t seed, uint64_t k) {
  return seed ^ (k * 0x9E3779B97F4A7C15ull);
}

void FillPayload(unsigned char* payload, uint32_t length, uint64_t seed) {
  uint64_t k = 0;
  uint32_t at = 0;
  for (; at + 8 <= length; at += 8, ++k) {
    const uint64_t word = PatternWord(seed, k);
    std::memcpy(payload + at, &word, 8);
  }
  // A length of 20 gives two whole words and 4 bytes of a third; a multiple of 8 copies nothing
  // here.
  const uint64_t tail = PatternWord(seed, k);
  std::memcpy(payload + at, &tail, length - at);
}

}  // namespace

void WritePacket(unsigned char* buffer, uint8_t kind, const StreamId& id,
                 uint16_t frameType, uint32_t streamIndex, uint64_t identity,
                 uint32_t payloadLength) {
  PacketMarks marks;
  marks.sequence = identity;
  marks.tag = streamIndex;
  // Both length fields carry part of it, as a real producer's may.
  HostKit::PacketBuilder(kind, id)
      .FrameType(frameType)
      .PayloadLength(payloadLength)
      .Size1(payloadLength / 2)
      .Marks(marks)
      .WriteTo(buffer);
  FillPayload(buffer + sizeof(Stream), payloadLength,
              PatternSeed(kind, streamIndex, identity));
}

bool PacketIntact(const Stream& packet) {
  const PacketMarks marks = ReadMarks(packet);
  // Compared first, because the loop below reads as many bytes as the marks claim.
  if (PacketSize(&packet) != sizeof(Stream) + marks.payloadLength) {
    return false;
  }
  const unsigned char* payload = StreamPayload(&packet);
  const uint64_t seed = PatternSeed(packet.kind, marks.tag, marks.sequence);
  uint64_t k = 0;
  uint32_t at = 0;
  for (; at + 8 <= marks.payloadLength; at += 8, ++k) {
    uint64_t word;
    std::memcpy(&word, payload + at, 8);
    if (word != PatternWord(seed, k)) return false;
  }
  const uint64_t tail = PatternWord(seed, k);
  return std::memcmp(payload + at, &tail, marks.payloadLength - at) == 0;
}

}  // namespace Demo
}  // namespace Halvex
