/*
 * Cuts a byte flow into transport packets and gathers the payloads of one video and one audio PID
 * back into PES packets, handing each to the sink as a timed unit. The PAT gives the PID of the
 * PMT and the PMT gives the stream PIDs, so media that arrives before both tables is skipped. Each
 * stream gathers in its own Pes, and units leave only through Complete, which parses the PES
 * header and calls the sink on the feeding thread.
 */
#include "HlsTsReader.h"

#include <utility>

#include "TsPackets.h"

namespace Halvex {
namespace Server {
namespace {

constexpr int NullPid = 0x1fff;
constexpr unsigned char StreamTypeAacAdts = 0x0f;
constexpr unsigned char StreamTypeH264 = 0x1b;
constexpr unsigned char StreamTypeHevc = 0x24;

// Joins the 33 bits that a PES header spreads over five bytes, leaving out the marker bits between
// them. The bytes 21 00 05 bf 21 (hex) give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
int64_t ReadTimestamp(const unsigned char* p) {
  return (static_cast<int64_t>(p[0] & 0x0e) << 29) |
         (static_cast<int64_t>(p[1]) << 22) |
         (static_cast<int64_t>(p[2] & 0xfe) << 14) |
         (static_cast<int64_t>(p[3]) << 7) | (static_cast<int64_t>(p[4]) >> 1);
}

// The section a payload that starts one carries, after its pointer field;
// false when it does not fit in this packet.
bool SectionIn(const unsigned char* payload, size_t size,
               const unsigned char*& section, size_t& length) {
  if (size < 1) return false;
  const size_t pointer = payload[0];
  // The three bytes up to the section length must lie in the packet before they are read. The
  // minimum of 12 below is an 8-byte header plus the CRC; it also keeps `length - 4` in the table
  // loops from wrapping.
  if (1 + pointer + 3 > size) return false;
  section = payload + 1 + pointer;
  length = 3 + (((section[1] & 0x0f) << 8) | section[2]);
  return 1 + pointer + length <= size && length >= 12;
}

}  // namespace

void HlsTsReader::Feed(const unsigned char* data, size_t size,
                       const Sink& sink) {
  size_t at = 0;
  // A packet cut by the previous call is finished first. With 100 bytes pending and 300 new ones,
  // 88 complete it, one whole packet follows, and the last 24 become the new pending bytes.
  if (!pending_.empty()) {
    const size_t need = TsPacketSize - pending_.size();
    const size_t take = need < size ? need : size;
    pending_.insert(pending_.end(), data, data + take);
    at = take;
    if (pending_.size() < TsPacketSize) return;
    Packet(pending_.data(), sink);
    pending_.clear();
  }
  for (; at + TsPacketSize <= size; at += TsPacketSize) Packet(data + at, sink);
  pending_.assign(data + at, data + size);
}

void HlsTsReader::Flush(const Sink& sink) {
  Complete(video_, sink);
  Complete(audio_, sink);
}

void HlsTsReader::Packet(const unsigned char* packet, const Sink& sink) {
  if (packet[0] != TsSync) return;
  const bool start = (packet[1] & 0x40) != 0;
  const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
  const int control = (packet[3] >> 4) & 0x3;
  const int continuity = packet[3] & 0x0f;
  // A zero-length adaptation field has no flags byte, hence the length test. It comes before the
  // payload test because a packet without payload can carry the indicator too, and before the
  // continuity check so that the new source's counter is not taken for a loss.
  if ((control & 2) != 0 && packet[4] > 0 && (packet[5] & 0x80) != 0)
    NewSource(pid, sink);
  if (pid == NullPid || (control & 1) == 0) return;
  size_t offset = 4;
  if (control & 2) offset += 1 + packet[4];
  if (offset >= TsPacketSize) return;
  const unsigned char* payload = packet + offset;
  const size_t payloadSize = TsPacketSize - offset;

  if (pid == PatPid) {
    if (start) ReadPat(payload, payloadSize);
    return;
  }
  if (pid == pmtPid_) {
    if (start) ReadPmt(payload, payloadSize);
    return;
  }
  Pes* pes = PesOf(pid);
  if (pes == nullptr) return;
  // The counter has four bits, so 15 is followed by 0; -1 accepts any value. Packets without
  // payload have already returned, as they do not advance it.
  const bool continuous =
      pes->continuity < 0 || continuity == ((pes->continuity + 1) & 0x0f);
  pes->continuity = continuity;
  if (start) {
    Complete(*pes, sink);
    pes->gathering = true;
    pes->bytes.clear();
  } else if (!continuous && pes->gathering) {
    // A transport packet went missing: this unit cannot be trusted.
    pes->gathering = false;
    // With gathering off, the rest of the unit is ignored until the next start, so one lost unit
    // is counted once.
    pes->bytes.clear();
    ++dropped_;
    return;
  }
  if (!pes->gathering) return;
  // Tested before the insert, so the buffer never grows past the limit.
  if (pes->bytes.size() + payloadSize > MaxPesBytes) {
    pes->gathering = false;
    pes->bytes.clear();
    ++dropped_;
    return;
  }
  pes->bytes.insert(pes->bytes.end(), payload, payload + payloadSize);
  // A PES that states its length (audio does) is complete without waiting
  // for the next one: a frame's worth of delay saved.
  const std::vector<unsigned char>& b = pes->bytes;
  if (b.size() >= 6) {
    // The declared length counts from after the first six bytes: 100 means complete at 106. Zero
    // means no stated length, and the unit waits for the next start.
    const size_t declared = (static_cast<size_t>(b[4]) << 8) | b[5];
    if (declared != 0 && b.size() >= 6 + declared) Complete(*pes, sink);
  }
}

void HlsTsReader::NewSource(int pid, const Sink& sink) {
  Pes* pes = PesOf(pid);
  if (pes == nullptr) return;
  Complete(*pes, sink);  // the old source's last unit
  // Both are set after Complete, or the old source's last unit would carry the mark meant for the
  // new source's first.
  pes->continuity = -1;
  pes->afterDiscontinuity = true;
}

HlsTsReader::Pes* HlsTsReader::PesOf(int pid) {
  // An absent stream has PID -1, which must not match anything.
  if (pid < 0) return nullptr;
  return pid == video_.pid ? &video_ : pid == audio_.pid ? &audio_ : nullptr;
}

void HlsTsReader::ReadPat(const unsigned char* payload, size_t size) {
  const unsigned char* section = nullptr;
  size_t length = 0;
  if (!SectionIn(payload, size, section, length) || section[0] != 0x00) return;
  // Program entries lie between the 8-byte header and the 4-byte CRC.
  for (size_t at = 8; at + 4 <= length - 4; at += 4) {
    // The first entry with a nonzero program number wins. The bytes 00 01 e1 00 (hex) are program
    // 1 with its PMT on PID 256.
    const int program = (section[at] << 8) | section[at + 1];
    if (program == 0) continue;  // the network PID
    pmtPid_ = ((section[at + 2] & 0x1f) << 8) | section[at + 3];
    return;
  }
}

void HlsTsReader::ReadPmt(const unsigned char* payload, size_t size) {
  const unsigned char* section = nullptr;
  size_t length = 0;
  if (!SectionIn(payload, size, section, length) || section[0] != 0x02) return;
  const size_t programInfo = ((section[10] & 0x0f) << 8) | section[11];
  int videoPid = -1, audioPid = -1;
  HlsCodec video = HlsCodec::None, audio = HlsCodec::None;
  for (size_t at = 12 + programInfo; at + 5 <= length - 4;) {
    const unsigned char type = section[at];
    const int pid = ((section[at + 1] & 0x1f) << 8) | section[at + 2];
    const size_t info = ((section[at + 3] & 0x0f) << 8) | section[at + 4];
    // The first video and the first audio stream listed are taken; further ones are passed over.
    if (videoPid < 0 && (type == StreamTypeH264 || type == StreamTypeHevc)) {
      videoPid = pid;
      video = type == StreamTypeH264 ? HlsCodec::H264 : HlsCodec::Hevc;
    } else if (audioPid < 0 && type == StreamTypeAacAdts) {
      audioPid = pid;
      audio = HlsCodec::Aac;
    }
    at += 5 + info;
  }
  // A table repeated unchanged keeps the units being gathered.
  if (videoPid != video_.pid) {
    // A changed PID starts from a blank Pes, so what was gathered on the old PID is not handed
    // out.
    video_ = Pes();
    video_.pid = videoPid;
    video_.video = true;
  }
  if (audioPid != audio_.pid) {
    audio_ = Pes();
    audio_.pid = audioPid;
  }
  videoCodec_ = video;
  audioCodec_ = audio;
}

void HlsTsReader::Complete(Pes& pes, const Sink& sink) {
  if (!pes.gathering) return;
  pes.gathering = false;
  std::vector<unsigned char> bytes;
  // Takes the buffer out of the Pes, which is left empty for the next unit whichever way this one
  // ends.
  bytes.swap(pes.bytes);
  const unsigned char* p = bytes.data();
  if (bytes.size() < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) {
    ++dropped_;
    return;
  }
  const int flags = p[7] >> 6;
  const size_t headerSize = 9 + p[8];
  // The upper flag bit says a PTS is present, both bits that a DTS follows it. Each takes five
  // bytes after the first nine, so the header must reach 14 or 19 bytes.
  if (headerSize > bytes.size() || (flags & 2) == 0 ||
      (flags == 3 ? 19 : 14) > headerSize) {
    ++dropped_;  // no presentation time: nothing to place it by
    return;
  }
  HlsUnit unit;
  unit.video = pes.video;
  unit.pts = ReadTimestamp(p + 9);
  unit.dts = flags == 3 ? ReadTimestamp(p + 14) : unit.pts;
  // A PES with a length ends there; stuffing may follow in its packet.
  const size_t declared = (static_cast<size_t>(p[4]) << 8) | p[5];
  size_t end = bytes.size();
  if (declared != 0 && 6 + declared < end) end = 6 + declared;
  if (end < headerSize) {
    ++dropped_;
    return;
  }
  unit.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(headerSize),
                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
  unit.discontinuity = pes.afterDiscontinuity;
  // Cleared only once a unit really goes out: if the first unit after a discontinuity is dropped,
  // the next good one carries the mark.
  pes.afterDiscontinuity = false;
  sink(std::move(unit));
}

}  // namespace Server
}  // namespace Halvex
