/*
 * Parses live streams that arrive in pieces of arbitrary size: HTTP chunk framing, MPEG-TS packets
 * and FLV tags. Each parser keeps its state between Feed calls, so a chunk size, packet or tag may
 * be split at any byte. The decoder passes chunk data to a sink, while the two monitors count
 * errors and report media times in seconds through clock_, from within Feed. They differ on bad
 * input: the decoder returns false, the TS monitor searches for the next sync byte, and the FLV
 * monitor stops for good.
 */
#include "StreamCheck.h"

#include <algorithm>
#include <cstring>

namespace HalvexBench {

namespace {

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 16 hexadecimal digits already exceed any chunk a live stream sends.
constexpr int MaxSizeDigits = 15;
constexpr int MaxTrailerLine = 8192;

// Joins a 33-bit PES timestamp from five bytes, dropping the marker bits between its parts of 3,
// 15 and 15 bits, and converts 90 kHz ticks to seconds. The bytes 21 00 05 BF 21 (hex) give 65536
// + 24448 + 16 = 90000 ticks, or 1 s.
double Timestamp33(const std::uint8_t* p) {
  const std::uint64_t value =
      (std::uint64_t(p[0] & 0x0E) << 29) | (std::uint64_t(p[1]) << 22) |
      (std::uint64_t(p[2] & 0xFE) << 14) | (std::uint64_t(p[3]) << 7) |
      (std::uint64_t(p[4]) >> 1);
  return double(value) / 90000.0;
}

}  // namespace

// Advances a state machine, by one byte at a time except in chunk data, and returns false on
// malformed framing. Bytes after the final chunk and its trailer are ignored.
bool ChunkedDecoder::Feed(const std::uint8_t* data, std::size_t size,
                          const Sink& sink) {
  std::size_t i = 0;
  while (i < size && state_ != State::Done) {
    const std::uint8_t c = data[i];
    switch (state_) {
      case State::Size: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          // Fifteen digits fill at most 60 bits, so remaining_ cannot overflow.
          if (++sizeDigits_ > MaxSizeDigits) return false;
          // The size "1a" becomes 1 * 16 + 10 = 26. The sum starts at zero because Data counts
          // remaining_ down to zero before the next size.
          remaining_ = remaining_ * 16 + std::uint64_t(digit);
        } else if (sizeDigits_ == 0) {
          return false;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return false;
        }
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\r') state_ = State::SizeLf;
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return false;
        sizeDigits_ = 0;
        // A chunk of size zero is the last one and is followed by the trailer.
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        trailerLineBytes_ = 0;
        ++i;
        break;
      case State::Data: {
        // Limited to what has arrived, so a large chunk reaches the sink in several parts.
        const std::size_t take =
            std::size_t(std::min<std::uint64_t>(remaining_, size - i));
        sink(data + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return false;
        state_ = State::DataLf;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return false;
        state_ = State::Size;
        ++i;
        break;
      case State::Trailer:
        // Trailer fields end with an empty line; only their length matters.
        if (c == '\n') {
          if (trailerLineBytes_ == 0) state_ = State::Done;
          trailerLineBytes_ = 0;
        } else if (c != '\r' && ++trailerLineBytes_ > MaxTrailerLine) {
          return false;
        }
        ++i;
        break;
      case State::Done: break;
    }
  }
  return true;
}

// Completes a packet held over from the last call first, then handles whole packets in place and
// stores an unfinished tail. With 100 bytes of a packet held, the next 88 finish it and parsing
// goes on from there.
void TsMonitor::Feed(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  if (partialSize_ > 0) {
    const std::size_t take = std::min(size, partial_.size() - partialSize_);
    std::memcpy(partial_.data() + partialSize_, data, take);
    partialSize_ += take;
    i = take;
    if (partialSize_ < partial_.size()) return;
    Packet(partial_.data());
    partialSize_ = 0;
  }
  while (i < size) {
    // Every TS packet starts with 0x47, so other bytes are skipped one at a time until the stream
    // is in step again.
    if (data[i] != 0x47) {
      ++skippedBytes_;
      ++i;
      continue;
    }
    if (size - i < 188) {
      std::memcpy(partial_.data(), data + i, size - i);
      partialSize_ = size - i;
      return;
    }
    Packet(data + i);
    i += 188;
  }
}

void TsMonitor::Packet(const std::uint8_t* p) {
  ++packets_;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  // Null packets are padding and their counter carries no meaning.
  if (pid == 0x1FFF) return;
  const bool unitStart = (p[1] & 0x40) != 0;
  // Bit 1 announces an adaptation field and bit 0 a payload.
  const int adaptation = (p[3] >> 4) & 3;
  const int counter = p[3] & 0x0F;
  const bool hasPayload = (adaptation & 1) != 0;
  std::size_t payload = 4;
  bool discontinuity = false;
  if (adaptation & 2) {
    const std::size_t length = p[4];
    // The field's length byte does not count itself, hence 5 and not 4.
    payload = 5 + length;
    if (length > 0 && length <= 183) {
      discontinuity = (p[5] & 0x80) != 0;
      // A PCR takes six bytes after the flags byte, so the field must be at least 7 long. Its base
      // runs at 90 kHz and its extension at 27 MHz: 90000 and 270 give 1.00001 s.
      if ((p[5] & 0x10) && length >= 7) {
        const std::uint64_t base =
            (std::uint64_t(p[6]) << 25) | (std::uint64_t(p[7]) << 17) |
            (std::uint64_t(p[8]) << 9) | (std::uint64_t(p[9]) << 1) |
            (std::uint64_t(p[10]) >> 7);
        const std::uint64_t extension = (std::uint64_t(p[10] & 1) << 8) | p[11];
        sawPcr_ = true;
        clock_(double(base) / 90000.0 + double(extension) / 27e6);
      }
    }
  }
  if (hasPayload) {
    const int last = lastCounter_[std::size_t(pid)];
    // The counter wraps from 15 to 0, and a repeat is accepted because TS allows a packet to be
    // sent twice. A jump from 5 to 8 counts as one error, however many packets were lost. The
    // first packet of a PID has nothing to be compared with.
    if (last >= 0 && !discontinuity && counter != ((last + 1) & 0x0F) &&
        counter != last) {
      ++continuityErrors_;
    }
    lastCounter_[std::size_t(pid)] = std::int8_t(counter);
  }
  // Without PCRs, the decoding (or presentation) time of one PID's PES.
  if (!sawPcr_ && hasPayload && unitStart && payload + 14 <= 188) {
    const std::uint8_t* pes = p + payload;
    if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 &&
        (ptsPid_ < 0 || ptsPid_ == pid)) {
      // 2 means a presentation time only, 3 a decoding time as well, stored five bytes later. If
      // the decoding time does not fit in this packet, the presentation time is used.
      const int flags = pes[7] >> 6;
      if (flags == 2 || flags == 3) {
        // Staying with the first PID that carries a time keeps audio and video times from mixing
        // in one clock.
        if (ptsPid_ < 0) ptsPid_ = pid;
        if (flags == 3 && payload + 19 <= 188) {
          clock_(Timestamp33(pes + 14));
        } else {
          clock_(Timestamp33(pes + 9));
        }
      }
    }
  }
}

// Appends the bytes and parses as many complete units as the buffer holds; an incomplete one waits
// for the next call.
void FlvMonitor::Feed(const std::uint8_t* data, std::size_t size) {
  if (broken_) return;
  buffer_.append(reinterpret_cast<const char*>(data), size);
  while (Step()) {
  }
  // Keep the buffer small: drop what has been parsed.
  if (offset_ > 65536) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

// Consumes the file header or one whole tag and moves offset_ past it. Returns false, with offset_
// unchanged, when more bytes are needed or the stream is broken.
bool FlvMonitor::Step() {
  if (broken_) return false;
  const auto* p =
      reinterpret_cast<const std::uint8_t*>(buffer_.data()) + offset_;
  const std::size_t available = buffer_.size() - offset_;
  if (!headerDone_) {
    // Nine header bytes plus the four-byte size field that precedes the first tag.
    if (available < 13) return false;
    if (p[0] != 'F' || p[1] != 'L' || p[2] != 'V') {
      ++errors_;
      broken_ = true;
      return false;
    }
    const std::size_t headerSize = (std::size_t(p[5]) << 24) |
                                   (std::size_t(p[6]) << 16) |
                                   (std::size_t(p[7]) << 8) | p[8];
    if (headerSize < 9 || available < headerSize + 4) {
      if (headerSize < 9) {
        ++errors_;
        broken_ = true;
      }
      return false;
    }
    offset_ += headerSize + 4;
    headerDone_ = true;
    return true;
  }
  if (available < 11) return false;
  const int type = p[0] & 0x1F;
  const std::size_t dataSize =
      (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  // A tag is 11 header bytes, its data and a four-byte trailer: 100 data bytes need 115 in all,
  // and the trailer must then read 111.
  if (available < 11 + dataSize + 4) return false;
  const std::uint32_t trailer = (std::uint32_t(p[11 + dataSize]) << 24) |
                                (std::uint32_t(p[12 + dataSize]) << 16) |
                                (std::uint32_t(p[13 + dataSize]) << 8) |
                                p[14 + dataSize];
  // Audio, video and script data are the accepted types. After a mismatch the tag boundaries are
  // lost and FLV has no sync byte to search for, so parsing ends here.
  if ((type != 8 && type != 9 && type != 18) || trailer != 11 + dataSize) {
    ++errors_;
    broken_ = true;
    return false;
  }
  ++tags_;
  if (type == 9) {
    // The top eight bits of the timestamp come last: bytes 00 03 E8 followed by 01 give 16777216 +
    // 1000 = 16778216 ms.
    const std::int64_t ms = (std::int64_t(p[7]) << 24) |
                            (std::int64_t(p[4]) << 16) |
                            (std::int64_t(p[5]) << 8) | p[6];
    // Video time running backwards is an error but does not stop the parsing; equal times are
    // accepted.
    if (ms < lastVideoMs_) ++errors_;
    lastVideoMs_ = ms;
    clock_(double(ms) / 1000.0);
  }
  offset_ += 11 + dataSize + 4;
  return true;
}

}  // namespace HalvexBench
