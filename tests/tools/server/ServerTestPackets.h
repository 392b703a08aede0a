// Server packets for the server's unit tests: a video or audio packet with
// its sequence, key-frame mark and a recognisable payload.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_
#define HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_

#include <cstring>
#include <initializer_list>
#include <vector>

#include "ServerPacket.h"

namespace Halvex {
namespace Server {
namespace testing {

inline StreamId TestId(uint8_t subId) {
  StreamId id{};
  id.guid.bytes[0] = 7;
  id.subId = subId;
  return id;
}

// A packet of `payload` bytes, each equal to the sequence's low byte.
inline SharedPacket Packet(StreamKind kind, uint64_t sequence, bool key = false,
                           int64_t dts = UnknownTime, size_t payload = 188) {
  PacketMarks marks;
  marks.keyFrame = key;
  marks.sequence = sequence;
  marks.dts90k = dts;
  const std::vector<unsigned char> bytes(payload,
                                         static_cast<unsigned char>(sequence));
  std::vector<unsigned char> block =
      BuildServerPacket(kind, TestId(0), marks, bytes.data(), bytes.size());
  return CopyShownPacket(*reinterpret_cast<const Stream*>(block.data()));
}
inline SharedPacket Video(uint64_t sequence, bool key = false,
                          int64_t dts = UnknownTime) {
  return Packet(VideoKind, sequence, key, dts);
}
inline SharedPacket Audio(uint64_t sequence, int64_t dts = UnknownTime) {
  return Packet(AudioKind, sequence, false, dts);
}

// One transport packet on PID 0x100 that starts a video PES with `pts` and
// `dts` (33-bit values), after an adaptation field of `adaptation` bytes;
// what does not fit in the packet is cut off.
inline std::vector<unsigned char> PesStart(int64_t pts, int64_t dts,
                                           size_t adaptation = 0) {
  std::vector<unsigned char> ts(188, 0xff);
  ts[0] = 0x47;
  ts[1] = 0x41;
  ts[2] = 0x00;
  ts[3] = adaptation > 0 ? 0x30 : 0x10;
  size_t at = 4;
  if (adaptation > 0) {
    ts[4] = static_cast<unsigned char>(adaptation);
    ts[5] = 0x00;
    at += 1 + adaptation;
  }
  auto put = [&ts, &at](int64_t byte) {
    if (at < ts.size()) ts[at] = static_cast<unsigned char>(byte);
    ++at;
  };
  for (int64_t byte : {0, 0, 1, 0xe0, 0, 0, 0x80, 0xc0, 10}) put(byte);
  for (int i = 0; i < 2; ++i) {
    const int64_t t = i == 0 ? pts : dts;
    put((i == 0 ? 0x31 : 0x11) | ((t >> 29) & 0x0e));
    put((t >> 22) & 0xff);
    put(((t >> 14) & 0xfe) | 1);
    put((t >> 7) & 0xff);
    put(((t << 1) & 0xfe) | 1);
  }
  return ts;
}

// A key frame whose server marks say `dts` and whose bytes `ts`.
inline SharedPacket KeyFrameOf(uint64_t sequence, int64_t dts,
                               const std::vector<unsigned char>& ts) {
  PacketMarks marks;
  marks.keyFrame = true;
  marks.sequence = sequence;
  marks.dts90k = dts;
  std::vector<unsigned char> block =
      BuildServerPacket(VideoKind, TestId(0), marks, ts.data(), ts.size());
  return CopyShownPacket(*reinterpret_cast<const Stream*>(block.data()));
}

// A copy the caller owns, as GetBufferedVideoStream hands them out.
inline Stream* OwnedCopy(const SharedPacket& packet) {
  const uint32_t size = PacketSize(packet.get());
  auto* block = new unsigned char[size];
  std::memcpy(block, packet.get(), size);
  return reinterpret_cast<Stream*>(block);
}

}  // namespace testing
}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_
