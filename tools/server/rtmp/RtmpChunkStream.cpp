/*
 * Rebuilds messages from interleaved chunks and cuts messages into chunks. RtmpChunkReader::Read
 * alternates between two states kept across calls: gathering a header into header_ through
 * TakeHeader, then copying chunkLeft_ payload bytes into the chunk stream that current_ points to.
 * A finished message is swapped out to the caller, or goes to Control when it changes how later
 * chunks are read. RtmpChunkWriter::Write remembers the last header per chunk stream and sends
 * only what differs, by the same delta rules the reader undoes in ReadMessageHeader.
 */
#include "RtmpChunkStream.h"

#include <algorithm>

#include "ByteOrder.h"

namespace Halvex {
namespace Server {
namespace {

constexpr uint32_t TimestampEscape = 0xFFFFFF;
// By header type: 3 bytes of time, 3 of length, 1 of type and 4 of stream id make 11; type 1 drops
// the stream id, type 2 also the length and type, type 3 everything.
constexpr size_t MessageHeaderSize[4] = {11, 7, 3, 0};
constexpr uint32_t ProtocolChunkStream = 2;
// The largest message buffer a chunk stream keeps for its next message.
constexpr size_t KeptPayloadBytes = 1024 * 1024;

size_t BasicHeaderSize(unsigned char first) {
  const unsigned char low = first & 0x3F;
  return low == 0 ? 2 : low == 1 ? 3 : 1;
}

// The third byte is the high one: after the first byte, A8 03 means 64 + 168 + 3 * 256 = 1000. The
// caller must have all `basic` bytes in place.
uint32_t ChunkStreamId(const unsigned char* header, size_t basic) {
  if (basic == 2) return 64u + header[1];
  if (basic == 3) return 64u + header[1] + 256u * header[2];
  return header[0] & 0x3F;
}

void PutBasicHeader(std::vector<unsigned char>& out, unsigned form,
                    uint32_t id) {
  if (id < 64) {
    out.push_back(static_cast<unsigned char>(form << 6 | id));
  } else if (id < 64 + 256) {
    out.push_back(static_cast<unsigned char>(form << 6));
    out.push_back(static_cast<unsigned char>(id - 64));
  } else {
    out.push_back(static_cast<unsigned char>(form << 6 | 1));
    out.push_back(static_cast<unsigned char>((id - 64) & 0xFF));
    out.push_back(static_cast<unsigned char>((id - 64) >> 8));
  }
}

std::string NoHeaderYet(uint32_t id) {
  return "chunk stream " + std::to_string(id) + " continues without a header";
}

}  // namespace

RtmpChunkReader::RtmpChunkReader(size_t maxMessageBytes)
    : maxMessageBytes_(maxMessageBytes) {
  // Never reallocated, so current_ stays valid.
  streams_.reserve(RtmpChunkLimits::MaxChunkStreams);
}

bool RtmpChunkReader::Fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Returns null either for an unknown id, with no error set, or at the stream limit, with one;
// TakeHeader tells them apart by error_.
RtmpChunkReader::ChunkStream* RtmpChunkReader::Find(uint32_t id, bool create) {
  for (ChunkStream& stream : streams_) {
    if (stream.id == id) return &stream;
  }
  if (!create) return nullptr;
  if (streams_.size() >= RtmpChunkLimits::MaxChunkStreams) {
    Fail("more than " + std::to_string(RtmpChunkLimits::MaxChunkStreams) +
         " chunk streams");
    return nullptr;
  }
  streams_.emplace_back();
  streams_.back().id = id;
  return &streams_.back();
}

RtmpChunkReader::HeaderStatus RtmpChunkReader::TakeHeader(
    const unsigned char* data, size_t size, size_t& consumed) {
  ChunkStream* stream = nullptr;
  const HeaderStatus gathered = GatherHeader(data, size, consumed, stream);
  if (gathered != HeaderStatus::Ready) return gathered;

  const size_t basic = BasicHeaderSize(header_[0]);
  const unsigned fmt = header_[0] >> 6;
  const uint32_t id = ChunkStreamId(header_, basic);
  headerSize_ = 0;
  if (stream == nullptr) {
    // Only a type 0 header may open a chunk stream, since the other types build on earlier values.
    stream = Find(id, fmt == 0);
    if (stream == nullptr) {
      if (error_.empty()) Fail(NoHeaderYet(id));
      return HeaderStatus::Failed;
    }
    if (!stream->hasHeader && fmt != 0) {
      Fail(NoHeaderYet(id));
      return HeaderStatus::Failed;
    }
  }
  // A new header could change the length while part of the payload is already stored, so only type
  // 3 may continue a message.
  if (fmt < 3 && stream->inMessage) {
    Fail("a new message header inside a message on chunk stream " +
         std::to_string(id));
    return HeaderStatus::Failed;
  }
  ReadMessageHeader(*stream, fmt, header_ + basic);
  return StartChunk(*stream);
}

// A type 3 header's size depends on whether its chunk stream's last header
// had an extended timestamp, so the stream is looked up as soon as the basic
// header is in.
RtmpChunkReader::HeaderStatus RtmpChunkReader::GatherHeader(
    const unsigned char* data, size_t size, size_t& consumed,
    ChunkStream*& stream) {
  consumed = 0;
  // The needed size grows as bytes reveal it: for id 5, type 0 and an escaped time it is 1, then
  // 12, then 16. headerSize_ and header_ outlast the call, so a header split over several reads
  // resumes here.
  for (;;) {
    size_t required = 1;
    if (headerSize_ >= 1) {
      const size_t basic = BasicHeaderSize(header_[0]);
      const unsigned fmt = header_[0] >> 6;
      required = basic;
      if (headerSize_ >= basic) {
        required += MessageHeaderSize[fmt];
        if (headerSize_ >= required) {
          bool extended = false;
          if (fmt < 3) {
            extended = ReadBigEndian(header_ + basic, 3) == TimestampEscape;
          } else {
            const uint32_t id = ChunkStreamId(header_, basic);
            stream = Find(id, false);
            if (stream == nullptr || !stream->hasHeader) {
              Fail(NoHeaderYet(id));
              return HeaderStatus::Failed;
            }
            extended = stream->extended;
          }
          if (extended) required += 4;
        }
      }
    }
    if (headerSize_ >= required) return HeaderStatus::Ready;
    if (consumed == size) return HeaderStatus::NeedMore;
    header_[headerSize_++] = data[consumed++];
  }
}

// Type 0 sets the timestamp; types 1 and 2 add a delta; type 3 adds the last delta again, or its
// own extended field, but only when it starts a message. So 1000, then a type 2 with 20, then a
// type 3 gives 1000, 1020, 1040. Sums wrap at 32 bits.
void RtmpChunkReader::ReadMessageHeader(ChunkStream& stream, unsigned fmt,
                                        const unsigned char* fields) {
  if (fmt == 3) {
    if (!stream.inMessage) {
      if (stream.extended) stream.delta = ReadBigEndian(fields, 4);
      stream.timestamp += stream.delta;
    }
    return;
  }
  uint32_t time = ReadBigEndian(fields, 3);
  stream.extended = time == TimestampEscape;
  if (stream.extended) {
    time = ReadBigEndian(fields + MessageHeaderSize[fmt], 4);
    stream.extendedValue = time;
  }
  if (fmt == 0) {
    stream.timestamp = time;
    stream.delta = time;  // what a type 3 header after this one adds
    // The stream id is little-endian, unlike the other fields.
    stream.streamId = uint32_t{fields[7]} | uint32_t{fields[8]} << 8 |
                      uint32_t{fields[9]} << 16 | uint32_t{fields[10]} << 24;
  } else {
    stream.delta = time;
    stream.timestamp += time;
  }
  if (fmt <= 1) {
    stream.length = ReadBigEndian(fields + 3, 3);
    stream.type = fields[6];
  }
  stream.hasHeader = true;
}

RtmpChunkReader::HeaderStatus RtmpChunkReader::StartChunk(ChunkStream& stream) {
  if (stream.length > maxMessageBytes_) {
    Fail("a message of " + std::to_string(stream.length) +
         " bytes, over the limit of " + std::to_string(maxMessageBytes_));
    return HeaderStatus::Failed;
  }
  if (!stream.inMessage) {
    stream.inMessage = true;
    stream.payload.clear();
  }
  // With a chunk size of 128, a 300-byte message comes as 128, 128 and 44. A message of length 0
  // gives 0, and Read then completes it at once.
  chunkLeft_ =
      std::min<size_t>(chunkSize_, stream.length - stream.payload.size());
  // pendingBytes_ counts what has arrived for unfinished messages on all chunk streams; this chunk
  // is added before its bytes come, so the limit holds while it is read.
  if (pendingBytes_ + chunkLeft_ > 2 * maxMessageBytes_) {
    Fail("unfinished messages over " + std::to_string(2 * maxMessageBytes_) +
         " bytes");
    return HeaderStatus::Failed;
  }
  current_ = &stream;
  return HeaderStatus::Ready;
}

// Runs between chunks, so a new chunk size first applies to the next header's chunk. An abort for
// an unknown or idle chunk stream changes nothing.
bool RtmpChunkReader::Control(const RtmpMessage& message) {
  if (message.payload.size() < 4) return Fail("a control message cut short");
  const uint32_t value = ReadBigEndian(message.payload.data(), 4);
  if (message.type == SetChunkSizeMessage) {
    if (value == 0 || value > RtmpChunkLimits::MaxChunkSize) {
      return Fail("Set Chunk Size " + std::to_string(value) + " refused");
    }
    chunkSize_ = value;
    return true;
  }
  // Abort: the chunk stream's unfinished message is dropped.
  if (ChunkStream* stream = Find(value, false)) {
    if (stream->inMessage) {
      pendingBytes_ -= stream->payload.size();
      stream->payload.clear();
      stream->inMessage = false;
    }
  }
  return true;
}

// `message` also receives Set Chunk Size and Abort on their way to Control, so its contents may
// change even when the result is NeedMore; use it only after Message.
RtmpChunkReader::Status RtmpChunkReader::Read(const unsigned char* data,
                                              size_t size, size_t& consumed,
                                              RtmpMessage& message) {
  consumed = 0;
  for (;;) {
    if (!error_.empty()) return Status::Failed;
    if (!inPayload_) {
      size_t used = 0;
      const HeaderStatus header =
          TakeHeader(data + consumed, size - consumed, used);
      consumed += used;
      bytesRead_ += used;
      if (header == HeaderStatus::Failed) return Status::Failed;
      if (header == HeaderStatus::NeedMore) return Status::NeedMore;
      inPayload_ = true;
    }
    const size_t take = std::min(chunkLeft_, size - consumed);
    current_->payload.insert(current_->payload.end(), data + consumed,
                             data + consumed + take);
    pendingBytes_ += take;
    consumed += take;
    bytesRead_ += take;
    chunkLeft_ -= take;
    if (chunkLeft_ > 0) return Status::NeedMore;
    inPayload_ = false;
    ChunkStream& stream = *current_;
    if (stream.payload.size() < stream.length) continue;
    stream.inMessage = false;
    // Must come before the swap, after which stream.payload is the caller's old buffer with
    // another size.
    pendingBytes_ -= stream.payload.size();
    message.chunkStream = stream.id;
    message.type = stream.type;
    message.streamId = stream.streamId;
    message.timestamp = stream.timestamp;
    // The caller's buffer comes back to the stream, so that a caller that
    // reuses its message gathers the next one without growing a new buffer;
    // one a very large message left is not kept.
    message.payload.swap(stream.payload);
    stream.payload.clear();
    if (stream.payload.capacity() > KeptPayloadBytes)
      std::vector<unsigned char>().swap(stream.payload);
    if (message.type == SetChunkSizeMessage || message.type == AbortMessage) {
      if (!Control(message)) return Status::Failed;
      continue;
    }
    return Status::Message;
  }
}

void RtmpChunkWriter::Write(const RtmpMessage& message,
                            std::vector<unsigned char>& out) {
  Last* last = nullptr;
  for (Last& candidate : last_) {
    if (candidate.id == message.chunkStream) last = &candidate;
  }
  const uint32_t length = static_cast<uint32_t>(message.payload.size());
  unsigned fmt = 0;
  uint32_t time = message.timestamp;
  // Types 1 to 3 reuse the stream id and add an unsigned delta, so a new stream id or a time going
  // back needs type 0.
  if (last != nullptr && last->streamId == message.streamId &&
      message.timestamp >= last->timestamp) {
    const uint32_t delta = message.timestamp - last->timestamp;
    // Equal-sized messages of one type at 0, 20 and 40 get types 0, 2 and 3.
    if (last->length != length || last->type != message.type) {
      fmt = 1;
    } else if (delta != last->delta) {
      fmt = 2;
    } else {
      fmt = 3;
    }
    time = delta;
  }
  if (last == nullptr) {
    last_.emplace_back();
    last = &last_.back();
    last->id = message.chunkStream;
  }
  // After a type 0 header this is the full timestamp, matching what the reader stores as its
  // delta.
  last->delta = time;
  last->timestamp = message.timestamp;
  last->length = length;
  last->type = message.type;
  last->streamId = message.streamId;
  // 0xFFFFFF itself counts as extended, because the 3-byte field uses it as the escape.
  const bool extended = time >= TimestampEscape;

  PutBasicHeader(out, fmt, message.chunkStream);
  if (fmt < 3) PutBigEndian(out, extended ? TimestampEscape : time, 3);
  if (fmt < 2) {
    PutBigEndian(out, length, 3);
    out.push_back(message.type);
  }
  if (fmt == 0) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<unsigned char>(message.streamId >> (8 * i)));
  }
  if (extended) PutBigEndian(out, time, 4);
  size_t offset = 0;
  for (;;) {
    const size_t take = std::min<size_t>(chunkSize_, length - offset);
    out.insert(
        out.end(),
        message.payload.begin() + static_cast<std::ptrdiff_t>(offset),
        message.payload.begin() + static_cast<std::ptrdiff_t>(offset + take));
    offset += take;
    // Checked after the copy, so an empty payload still gets one chunk with its header.
    if (offset >= length) break;
    PutBasicHeader(out, 3, message.chunkStream);
    // GatherHeader expects these bytes on type 3 headers too while the chunk stream's last full
    // header was extended.
    if (extended) PutBigEndian(out, time, 4);
  }
}

RtmpMessage MakeControlMessage(RtmpMessageType type, uint32_t value) {
  RtmpMessage message;
  message.chunkStream = ProtocolChunkStream;
  message.type = type;
  PutBigEndian(message.payload, value, 4);
  return message;
}

RtmpMessage MakeSetPeerBandwidth(uint32_t windowBytes, uint8_t limitType) {
  RtmpMessage message =
      MakeControlMessage(SetPeerBandwidthMessage, windowBytes);
  message.payload.push_back(limitType);
  return message;
}

// Six payload bytes: Stream Begin for stream 1 is 00 00 00 00 00 01.
RtmpMessage MakeUserControl(uint16_t event, uint32_t value) {
  RtmpMessage message;
  message.chunkStream = ProtocolChunkStream;
  message.type = UserControlMessage;
  PutBigEndian(message.payload, event, 2);
  PutBigEndian(message.payload, value, 4);
  return message;
}

}  // namespace Server
}  // namespace Halvex
