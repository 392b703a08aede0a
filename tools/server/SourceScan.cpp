/*
 * Passes a body's bytes on in order while following its framing, leaves out oversized units and
 * notes the output offset at which the tracks are described. The first byte picks the FLV or the
 * transport stream path, and anything else goes through unchanged. Input may be split anywhere, so
 * an unfinished tag start or packet waits in a member for the next call. Everything handed on goes
 * through Keep, whose running count is the base of the ready offset.
 */
#include "SourceScan.h"

#include <algorithm>
#include <cstring>

namespace Halvex {
namespace Server {
namespace {

constexpr size_t TsPacketBytes = 188;
constexpr unsigned char TsSync = 0x47;
constexpr size_t FlvFileHeaderBytes = 13;  // with the first tag size
constexpr size_t FlvTagHeaderBytes = 11;
// What a tag's decision needs: its header and the first two data bytes
// (a video tag's frame type and packet type, an audio tag's format).
constexpr size_t FlvDecisionBytes = FlvTagHeaderBytes + 2;
// Frames after a track's first before the demuxer's parser has handed the
// first one on (its parser waits for the next frame's start).
constexpr int ParserLagUnits = 2;

// A type in neither this list nor the audio one gives a track that readiness does not wait for,
// though its PES size is still bounded.
bool IsVideoStreamType(unsigned type) {
  return type == 0x01 || type == 0x02 || type == 0x10 || type == 0x1B ||
         type == 0x24;
}
bool IsAudioStreamType(unsigned type) {
  return type == 0x03 || type == 0x04 || type == 0x0F || type == 0x11 ||
         type == 0x81;
}

// Whether a PES's first payload bytes hold an H.264 or HEVC key frame's
// parameter sets or slice.
bool StartsKeyFrame(const unsigned char* payload, size_t size) {
  if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1)
    return false;
  // payload[8] is the length of the PES header's optional part, so 5 such bytes put the elementary
  // stream at 14. A length reaching past this packet makes the loop run zero times and the answer
  // false.
  const size_t headerEnd = 9u + payload[8];
  for (size_t i = headerEnd; i + 3 < size; ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const unsigned h264 = payload[i + 3] & 0x1f;
    const unsigned hevc = (payload[i + 3] >> 1) & 0x3f;
    if (h264 == 5 || h264 == 7 || (hevc >= 16 && hevc <= 21) || hevc == 32 ||
        hevc == 33) {
      return true;
    }
  }
  return false;
}

}  // namespace

void SourceScan::Filter(const unsigned char* data, size_t size,
                        std::vector<unsigned char>& out) {
  // Decided once, by the first call that brings a byte; empty calls leave it open.
  if (framing_ == Framing::Undecided && size > 0) {
    framing_ = data[0] == 'F'      ? Framing::Flv
               : data[0] == TsSync ? Framing::Ts
                                   : Framing::Neither;
    skip_ = FlvFileHeaderBytes;
  }
  if (framing_ == Framing::Flv) return FilterFlv(data, size, out);
  if (framing_ == Framing::Ts) return FilterTs(data, size, out);
  Keep(data, size, out);
}

void SourceScan::Keep(const unsigned char* data, size_t size,
                      std::vector<unsigned char>& out) {
  out.insert(out.end(), data, data + size);
  handed_ += static_cast<int64_t>(size);
}

void SourceScan::FilterFlv(const unsigned char* data, size_t size,
                           std::vector<unsigned char>& out) {
  size_t in = 0;
  while (in < size) {
    if (skip_ > 0) {  // the file header: its flags say the tracks
      // `at` is how many header bytes earlier calls passed, and the flags are byte 4. If 3 have
      // gone by, the flags are data[in + 1]; the test below skips a call that ends before them or
      // starts after them.
      const size_t at = FlvFileHeaderBytes - skip_;
      if (at <= 4 && 4 - at < size - in) {
        flvAudio_ = (data[in + 4 - at] & 0x04) != 0;
        flvVideo_ = (data[in + 4 - at] & 0x01) != 0;
      }
      const size_t count = std::min(skip_, size - in);
      skip_ -= count;
      Keep(data + in, count, out);
      in += count;
      continue;
    }
    if (tagLeft_ > 0) {
      const size_t count = std::min(tagLeft_, size - in);
      tagLeft_ -= count;
      if (!tagCut_) Keep(data + in, count, out);
      in += count;
      // The tag's data has gone by (its trailing size may not have).
      if (tagEndsReady_ && tagLeft_ <= 4) {
        tagEndsReady_ = false;
        // handed_ may already include part of the 4-byte size behind the tag, which is taken off
        // again: with tagLeft_ at 1, 3 of those bytes were handed on, so the data ended at handed_
        // - 3.
        if (readyAt_ == Unknown)
          readyAt_ = handed_ - static_cast<int64_t>(4 - tagLeft_);
      }
      continue;
    }
    // A tag's start: gathered until it can be decided.
    const size_t count = std::min(FlvDecisionBytes - header_.size(), size - in);
    header_.insert(header_.end(), data + in, data + in + count);
    in += count;
    if (header_.size() < FlvDecisionBytes) return;  // held for the next call
    FlvTagHeader();
    if (!tagCut_) Keep(header_.data(), header_.size(), out);
    // Cannot underflow: the smallest tag is 11 + 0 + 4 = 15 bytes, and 13 are taken here.
    tagLeft_ -= header_.size();
    header_.clear();
  }
}

void SourceScan::FlvTagHeader() {
  const unsigned type = header_[0] & 0x1f;
  // A 24-bit big-endian size: bytes 00 01 2C give 300, so tagLeft_ becomes 11 + 300 + 4 = 315. The
  // trailing size is included, so a cut removes it too.
  const size_t dataBytes =
      (size_t{header_[1]} << 16) | (size_t{header_[2]} << 8) | header_[3];
  tagLeft_ = FlvTagHeaderBytes + dataBytes + 4;
  tagCut_ = dataBytes > maxUnitBytes_;
  // A cut tag changes none of the track flags, since the demuxer will not see it.
  if (tagCut_) {
    ++cutUnits_;
    return;
  }
  // With fewer than two data bytes, header_ already holds part of the trailing size, which must
  // not be read as data.
  const unsigned first = dataBytes > 0 ? header_[11] : 0;
  const unsigned second = dataBytes > 1 ? header_[12] : 0;
  if (type == 9) {
    const bool legacyAvc = (first & 0x0f) == 7 || (first & 0x0f) == 12;
    const bool key = ((first >> 4) & 0x07) == 1;
    // For these two codec ids the second byte is the packet type, 0 for the sequence header and 1
    // for a frame. Bytes 0x17 0x00 set flvSequence_, and a later 0x17 0x01 sets flvKey_.
    if (legacyAvc && second == 0) flvSequence_ = true;
    if (key && (!legacyAvc || (second == 1 && flvSequence_))) flvKey_ = true;
  } else if (type == 8) {
    const bool aac = (first >> 4) == 10;
    // AAC's packet type 0 carries only its configuration, so a type 1 is awaited; other formats
    // count from their first tag.
    if (!aac || second == 1) flvAudioSeen_ = true;
  }
  // A track the file header did not announce is not waited for.
  const bool videoReady = !flvVideo_ || flvKey_;
  const bool audioReady = !flvAudio_ || flvAudioSeen_;
  tagEndsReady_ = readyAt_ == Unknown && videoReady && audioReady &&
                  (type == 8 || type == 9);
}

void SourceScan::FilterTs(const unsigned char* data, size_t size,
                          std::vector<unsigned char>& out) {
  size_t in = 0;
  while (in < size) {
    const size_t count = std::min(TsPacketBytes - packet_.size(), size - in);
    packet_.insert(packet_.end(), data + in, data + in + count);
    in += count;
    if (packet_.size() < TsPacketBytes) return;  // held for the next call
    if (packet_[0] != TsSync) {
      // Out of step: the demuxer finds its way again; the scan gives up.
      framing_ = Framing::Neither;
      // Later calls go straight to Keep, so no bound applies any more and readyAt_ stays as it is.
      Keep(packet_.data(), packet_.size(), out);
      Keep(data + in, size - in, out);
      packet_.clear();
      return;
    }
    if (TsPacket()) Keep(packet_.data(), packet_.size(), out);
    packet_.clear();
  }
}

bool SourceScan::TsPacket() {
  const unsigned char* p = packet_.data();
  const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1f) << 8) | p[2]);
  const bool unitStart = (p[1] & 0x40) != 0;
  const unsigned control = (p[3] >> 4) & 0x03;
  size_t payload = 4;
  // The adaptation field's length byte does not count itself, hence the 1: a length of 7 puts the
  // payload at 12, and 183 puts it at 188, leaving none. Packets without payload are kept even
  // while a PES is being cut.
  if (control & 0x02) payload += 1u + p[4];
  if (!(control & 0x01) || payload >= TsPacketBytes) return true;
  const size_t size = TsPacketBytes - payload;
  if (pid == 0 || pid == pmtPid_) {
    if (unitStart) TsTable(pid, p + payload, size);
    return true;
  }
  auto found = tracks_.find(pid);
  if (found == tracks_.end()) return true;
  Track& track = found->second;
  if (unitStart) {
    track.unitBytes = 0;
    track.cutting = false;
    TsPes(track, p + payload, size);
    // MarkReady counts on this packet being handed on. It is: cutting was just cleared, and one
    // packet's payload, at most 184 bytes, is far below the slack alone.
    if (track.done) MarkReady();
  }
  if (track.cutting) return false;
  track.unitBytes += size;
  // The packet that crosses the bound is the first one dropped; the PES's earlier ones are already
  // handed on. Later ones leave at the `cutting` test, so a PES is counted once.
  if (track.unitBytes > maxUnitBytes_) {
    track.cutting = true;
    ++cutUnits_;
    return false;
  }
  return true;
}

void SourceScan::TsTable(uint16_t pid, const unsigned char* payload,
                         size_t size) {
  const size_t pointer = payload[0];
  if (1 + pointer + 3 > size) return;
  const unsigned char* section = payload + 1 + pointer;
  // The length is clipped to what this packet holds, so the loops below cannot read past it.
  const size_t length = std::min<size_t>(
      ((section[1] & 0x0f) << 8) | section[2], size - 1 - pointer - 3);
  const unsigned char* end = section + 3 + length;
  if (pid == 0 && section[0] == 0x00) {
    // Entries are 4 bytes each, from offset 8 up to the 4-byte CRC. Program 0 names no PMT, so the
    // first other program is the one followed.
    for (const unsigned char* at = section + 8; at + 4 <= end - 4; at += 4) {
      const unsigned program = (at[0] << 8) | at[1];
      if (program != 0) {
        pmtPid_ = ((at[2] & 0x1f) << 8) | at[3];
        return;
      }
    }
    return;
  }
  // Nine fixed bytes and the CRC make 13, which also guarantees that section[10] and section[11]
  // are there. Only the first PMT accepted here is used.
  if (section[0] != 0x02 || pmtSeen_ || length < 13) return;
  pmtSeen_ = true;
  const size_t infoBytes = ((section[10] & 0x0f) << 8) | section[11];
  for (const unsigned char* at = section + 12 + infoBytes;
       at + 5 <= end - 4 && tracks_.size() < MaxTrackedPids;) {
    Track track;
    track.video = IsVideoStreamType(at[0]);
    track.audio = IsAudioStreamType(at[0]);
    tracks_[static_cast<uint16_t>(((at[1] & 0x1f) << 8) | at[2])] = track;
    at += 5 + (((at[3] & 0x0f) << 8) | at[4]);
  }
}

void SourceScan::TsPes(Track& track, const unsigned char* payload,
                       size_t size) {
  if (track.done || (!track.video && !track.audio)) return;
  if (track.video && !track.keyStarted) {
    // The start that matches is not itself a follower: a match in the fifth PES completes the
    // track when the seventh begins.
    track.keyStarted = StartsKeyFrame(payload, size);
    return;
  }
  if (track.audio && !track.started) {
    track.started = true;
    return;
  }
  if (++track.followers >= ParserLagUnits) track.done = true;
}

void SourceScan::MarkReady() {
  if (readyAt_ != Unknown || !pmtSeen_) return;
  bool video = false;
  for (const auto& entry : tracks_) {
    const Track& track = entry.second;
    if ((track.video || track.audio) && !track.done) return;
    video = video || track.video;
  }
  // A transport stream without a video track stays Unknown.
  if (!video) return;
  // The packet that completed it is handed on after what is handed so far.
  readyAt_ = handed_ + static_cast<int64_t>(TsPacketBytes);
}

}  // namespace Server
}  // namespace Halvex
