// RtmpChunkStream: RTMP messages cut into chunks and put back together.
//
// RtmpChunkReader takes the bytes after the handshake in pieces of any size
// and hands out whole messages. It reads all four chunk header forms, the
// two- and three-byte chunk stream ids and extended timestamps, and acts on
// the two messages that change how chunks are read: Set Chunk Size and
// Abort. Every other message, protocol control included, goes to the caller.
//
// What it refuses, ending the stream with Error(): a message longer than its
// limit, more than MaxChunkStreams chunk stream ids, a Set Chunk Size of 0 or
// with bit 31 set, a chunk that continues a chunk stream that had no header,
// and more bytes of unfinished messages than the limit. Payload memory grows
// with the bytes that arrive, never with the length a header claims.
//
// RtmpChunkWriter cuts messages into chunks with the shortest header that
// says what changed since the chunk stream's last message.
//
// Thread-safety: one connection's objects, used by one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_RTMP_RTMP_CHUNK_STREAM_H_
#define HALVEX_TOOLS_SERVER_RTMP_RTMP_CHUNK_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {

// Message type ids.
enum RtmpMessageType : uint8_t {
  SetChunkSizeMessage = 1,
  AbortMessage = 2,
  AcknowledgementMessage = 3,
  UserControlMessage = 4,
  WindowAcknowledgementSizeMessage = 5,
  SetPeerBandwidthMessage = 6,
  AudioMessage = 8,
  VideoMessage = 9,
  Amf3DataMessage = 15,
  Amf3CommandMessage = 17,
  Amf0DataMessage = 18,
  Amf0CommandMessage = 20,
  AggregateMessage = 22,
};

struct RtmpMessage {
  uint32_t chunkStream = 0;
  uint8_t type = 0;
  uint32_t streamId = 0;
  uint32_t timestamp = 0;
  std::vector<unsigned char> payload;
};

struct RtmpChunkLimits {
  static constexpr size_t MaxChunkStreams = 64;
  // The chunk size before any Set Chunk Size, both ways.
  static constexpr uint32_t DefaultChunkSize = 128;
  // Bit 31 of a chunk size must be zero.
  static constexpr uint32_t MaxChunkSize = 0x7FFFFFFF;
  // The default of --rtmp-max-message.
  static constexpr size_t DefaultMaxMessageBytes = 8 * 1024 * 1024;
};

class RtmpChunkReader {
 public:
  // `maxMessageBytes` bounds one message; twice it bounds the unfinished
  // messages of all chunk streams together.
  explicit RtmpChunkReader(
      size_t maxMessageBytes = RtmpChunkLimits::DefaultMaxMessageBytes);

  enum class Status { NeedMore, Message, Failed };
  // Reads from `data` until a message is whole (Message: it is in
  // `message`), the bytes run out (NeedMore) or the stream breaks a rule
  // (Failed, for good). `consumed` says how many bytes were used; call again
  // with the rest.
  Status Read(const unsigned char* data, size_t size, size_t& consumed,
              RtmpMessage& message);

  const std::string& Error() const { return error_; }
  uint32_t ChunkSize() const { return chunkSize_; }
  // Every byte read so far, for acknowledgements.
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  struct ChunkStream {
    uint32_t id = 0;
    bool hasHeader = false;
    bool extended = false;  // the last header used an extended timestamp
    bool inMessage = false;
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t extendedValue = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
    std::vector<unsigned char> payload;
  };

  // Parses the header in header_ once it is whole; false if more bytes are
  // needed (size not yet known) or on failure.
  enum class HeaderStatus { NeedMore, Ready, Failed };
  HeaderStatus TakeHeader(const unsigned char* data, size_t size,
                          size_t& consumed);
  // Copies bytes into header_ until it holds a whole header; `stream` is
  // set when a type 3 header had to be looked up to know its size.
  HeaderStatus GatherHeader(const unsigned char* data, size_t size,
                            size_t& consumed, ChunkStream*& stream);
  void ReadMessageHeader(ChunkStream& stream, unsigned fmt,
                         const unsigned char* fields);
  // Checks the message's limits and sets up the chunk's payload to read.
  HeaderStatus StartChunk(ChunkStream& stream);
  ChunkStream* Find(uint32_t id, bool create);
  bool Fail(std::string why);
  bool Control(const RtmpMessage& message);

  const size_t maxMessageBytes_;
  uint32_t chunkSize_ = RtmpChunkLimits::DefaultChunkSize;
  uint64_t bytesRead_ = 0;
  size_t pendingBytes_ = 0;  // payload bytes of unfinished messages
  std::vector<ChunkStream> streams_;
  // The header being read: basic (up to 3) + message (up to 11) + extended
  // timestamp (4).
  unsigned char header_[18] = {};
  size_t headerSize_ = 0;
  ChunkStream* current_ = nullptr;  // the chunk whose payload is being read
  size_t chunkLeft_ = 0;            // its payload bytes still to come
  bool inPayload_ = false;
  std::string error_;
};

class RtmpChunkWriter {
 public:
  // Applies to the messages written after it; send a Set Chunk Size
  // message first.
  void SetChunkSize(uint32_t size) { chunkSize_ = size == 0 ? 1 : size; }
  uint32_t ChunkSize() const { return chunkSize_; }
  // Appends the message's chunks. Chunk stream ids 2 to 65599.
  void Write(const RtmpMessage& message, std::vector<unsigned char>& out);

 private:
  struct Last {
    uint32_t id = 0;
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
  };
  uint32_t chunkSize_ = RtmpChunkLimits::DefaultChunkSize;
  std::vector<Last> last_;
};

// Protocol control messages (chunk stream 2, message stream 0).
RtmpMessage MakeControlMessage(RtmpMessageType type, uint32_t value);
RtmpMessage MakeSetPeerBandwidth(uint32_t windowBytes, uint8_t limitType);
// A User Control event with one 4-byte argument (Stream Begin is 0).
RtmpMessage MakeUserControl(uint16_t event, uint32_t value);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_RTMP_CHUNK_STREAM_H_
