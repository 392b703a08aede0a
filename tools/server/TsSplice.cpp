/*
 * Edits transport packets in place or by insertion, without a full demuxer. The table functions
 * walk a buffer in 188-byte steps, let SectionOf find the section in each packet, and read or
 * rewrite its version. TsSplicer works on the media flow instead and remembers across calls which
 * PIDs it has marked, so one object must serve one source from its first bytes.
 */
#include "TsSplice.h"

namespace Halvex {
namespace Server {
namespace {

int PidOf(const unsigned char* packet) {
  return ((packet[1] & 0x1f) << 8) | packet[2];
}

// The section a packet starts (after its pointer field), or null: only
// sections that start in their packet and fit in it, as TsRemuxer's PAT
// and PMT do.
unsigned char* SectionOf(unsigned char* packet, size_t& length) {
  // A section can only start where the payload_unit_start bit is set.
  if (packet[0] != 0x47 || (packet[1] & 0x40) == 0) return nullptr;
  size_t at = 4;
  const int control = (packet[3] >> 4) & 0x3;
  if (control == 2 || control == 0) return nullptr;
  // Skips the adaptation field and its length byte: a field of 7 bytes moves the start from 4 to
  // 12.
  if (control == 3) at += 1 + packet[4];
  if (at >= TsPacketSize) return nullptr;
  at += 1 + packet[at];  // the pointer field
  if (at + 3 > TsPacketSize) return nullptr;
  length = 3 + (((packet[at + 1] & 0x0f) << 8) | packet[at + 2]);
  // 12 bytes are the 8 of the long section header and the 4 of the CRC, so callers may index
  // section[5] and length - 4 unchecked.
  if (length < 12 || at + length > TsPacketSize) return nullptr;
  return packet + at;
}

}  // namespace

uint32_t PsiCrc(const unsigned char* data, size_t size) {
  // Starts from all ones, takes the high bit first and inverts nothing at the end; zero bytes give
  // 0xffffffff.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
  }
  return crc;
}

int TableVersion(const std::vector<unsigned char>& tables) {
  std::vector<unsigned char> copy = tables;
  for (size_t at = 0; at + TsPacketSize <= copy.size(); at += TsPacketSize) {
    size_t length = 0;
    if (unsigned char* section = SectionOf(copy.data() + at, length)) {
      return (section[5] >> 1) & 0x1f;
    }
  }
  return -1;
}

bool SameProgram(const std::vector<unsigned char>& a,
                 const std::vector<unsigned char>& b) {
  // With both at version 0, neither the number nor the CRC computed over it can make them differ.
  return WithTableVersion(a, 0) == WithTableVersion(b, 0);
}

std::vector<unsigned char> WithTableVersion(std::vector<unsigned char> tables,
                                            int version) {
  for (size_t at = 0; at + TsPacketSize <= tables.size(); at += TsPacketSize) {
    size_t length = 0;
    unsigned char* section = SectionOf(tables.data() + at, length);
    if (section == nullptr) continue;
    // 0xc1 keeps the two reserved bits and current_next_indicator. Version 5 on a byte of 0xc1
    // gives 0xcb; 32 wraps to 0.
    section[5] = static_cast<unsigned char>((section[5] & 0xc1) |
                                            ((version & 0x1f) << 1));
    // Must follow the version change, as the CRC covers that byte.
    const uint32_t crc = PsiCrc(section, length - 4);
    section[length - 4] = static_cast<unsigned char>(crc >> 24);
    section[length - 3] = static_cast<unsigned char>(crc >> 16);
    section[length - 2] = static_cast<unsigned char>(crc >> 8);
    section[length - 1] = static_cast<unsigned char>(crc);
  }
  return tables;
}

void TsSplicer::Mark(const std::vector<unsigned char>& in,
                     std::vector<unsigned char>& out) {
  for (size_t at = 0; at + TsPacketSize <= in.size(); at += TsPacketSize) {
    const unsigned char* packet = in.data() + at;
    const int pid = PidOf(packet);
    // The insert comes last, so a packet without the sync byte or a null packet (0x1fff) uses up
    // no mark; both are still copied.
    if (packet[0] == 0x47 && pid != 0x1fff && marked_.insert(pid).second) {
      // An adaptation field only: no payload, so its counter is the one
      // the next packet with a payload follows.
      unsigned char mark[TsPacketSize];
      mark[0] = 0x47;
      mark[1] = static_cast<unsigned char>((pid >> 8) & 0x1f);
      mark[2] = static_cast<unsigned char>(pid & 0xff);
      // 0x20 means adaptation field without payload. A packet with counter 0 gets a mark with 15.
      mark[3] = static_cast<unsigned char>(0x20 | ((packet[3] - 1) & 0x0f));
      mark[4] = 183;   // the adaptation field's length: the rest
      mark[5] = 0x80;  // discontinuity_indicator
      for (size_t i = 6; i < TsPacketSize; ++i) mark[i] = 0xff;
      out.insert(out.end(), mark, mark + TsPacketSize);
    }
    out.insert(out.end(), packet, packet + TsPacketSize);
  }
}

}  // namespace Server
}  // namespace Halvex
