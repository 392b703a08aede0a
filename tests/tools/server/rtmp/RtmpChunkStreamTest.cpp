/*
 * Tests the RTMP chunk writer and reader, first against each other and then the reader against
 * bytes composed by hand. Message makes the samples, the writer turns them into chunks, and
 * ReadAll feeds these to a reader in pieces of a chosen size and collects what comes out. Writer
 * and reader both remember the last header of each chunk stream, so the order of messages matters
 * and a test that needs a full header starts a new writer. The refusal table at the end pins the
 * limits and their error texts.
 */
#include "RtmpChunkStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;

// The payload depends on the timestamp as well as on the position: at timestamp 23 it starts 23,
// 54, 85. Bytes that end up in another message, or shifted within their own, therefore fail the
// comparison.
RtmpMessage Message(uint32_t chunkStream, uint8_t type, uint32_t streamId,
                    uint32_t timestamp, size_t size) {
  RtmpMessage message;
  message.chunkStream = chunkStream;
  message.type = type;
  message.streamId = streamId;
  message.timestamp = timestamp;
  for (size_t i = 0; i < size; ++i) {
    message.payload.push_back(static_cast<unsigned char>(i * 31 + timestamp));
  }
  return message;
}

// Reads `bytes` in pieces of `piece` bytes; the messages, or what failed.
// With `reuse`, one message is read into again and again, as the session
// does, so that its buffer goes back to the chunk streams.
struct ReadResult {
  std::vector<RtmpMessage> messages;
  std::string error;
};

// The outer loop offers the next `piece` bytes, and the inner one calls Read until they are used
// up or the reader wants more, since one piece can hold several messages. Reading stops at the
// first failure, and the messages complete by then are kept.
ReadResult ReadAll(RtmpChunkReader& reader, const Bytes& bytes, size_t piece,
                   bool reuse = false) {
  ReadResult result;
  size_t offset = 0;
  RtmpMessage kept;
  while (offset < bytes.size()) {
    const size_t end = std::min(bytes.size(), offset + piece);
    while (offset < end) {
      size_t used = 0;
      RtmpMessage fresh;
      RtmpMessage& message = reuse ? kept : fresh;
      const auto status =
          reader.Read(bytes.data() + offset, end - offset, used, message);
      // This comes before the status is looked at because bytes are used up even when no message
      // is complete yet.
      offset += used;
      if (status == RtmpChunkReader::Status::Failed) {
        result.error = reader.Error();
        return result;
      }
      // The message is copied into the result, which `reuse` depends on: the next Read writes into
      // the same object again.
      if (status == RtmpChunkReader::Status::Message)
        result.messages.push_back(message);
      if (status == RtmpChunkReader::Status::NeedMore) break;
    }
  }
  return result;
}

void ExpectSame(const std::vector<RtmpMessage>& read,
                const std::vector<RtmpMessage>& sent) {
  ASSERT_EQ(read.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].chunkStream, sent[i].chunkStream);
    EXPECT_EQ(read[i].type, sent[i].type);
    EXPECT_EQ(read[i].streamId, sent[i].streamId);
    EXPECT_EQ(read[i].timestamp, sent[i].timestamp);
    EXPECT_EQ(read[i].payload, sent[i].payload);
  }
}

TEST(RtmpChunkStream, WrittenMessagesReadBackWhateverTheChunkingAndPieces) {
  // The chunk stream ids sit on the edges of their encodings: 64 and 319 (64 + 255) are the ends
  // of the two-byte form, 320 and 65599 (64 + 65535) belong to the three-byte form. On chunk
  // stream 8 the deltas are 0x1FFFFFF and 0xFFFFFF, both too large for the 24-bit field, in which
  // 0xFFFFFF means that an extended field follows.
  const std::vector<RtmpMessage> sent = {
      Message(4, AudioMessage, 1, 0, 20),
      Message(4, AudioMessage, 1, 23, 20),   // another delta: type 2
      Message(4, AudioMessage, 1, 46, 20),   // the same delta: type 3
      Message(6, VideoMessage, 1, 0, 5000),  // several chunks
      Message(6, VideoMessage, 1, 40, 300),  // another length: type 1
      Message(6, VideoMessage, 2, 80, 300),  // another stream: type 0
      Message(64, VideoMessage, 1, 0, 10),   // two-byte chunk stream ids
      Message(319, VideoMessage, 1, 0, 10),
      Message(320, VideoMessage, 1, 0, 10),  // three-byte ones
      Message(65599, VideoMessage, 1, 0, 10),
      Message(8, AudioMessage, 1, 0xFFFFFF, 300),   // extended timestamps,
      Message(8, AudioMessage, 1, 0x2FFFFFE, 300),  // in type 2 and
      Message(8, AudioMessage, 1, 0x3FFFFFD, 300),  // type 3 headers
      Message(9, Amf0DataMessage, 1, 7, 0),         // empty
  };
  // Size 1 puts a header before each payload byte, 4096 splits just the 5,000-byte message, and
  // 70000 splits none.
  for (uint32_t chunkSize : {1u, 128u, 4096u, 70000u}) {
    RtmpChunkWriter writer;
    Bytes bytes;
    if (chunkSize != RtmpChunkLimits::DefaultChunkSize) {
      // The announcement has to go out in the old chunk size, before the writer switches, because
      // the reader changes over only once it has read it. The reader acts on it without handing it
      // out, which is why `sent` does not list it.
      writer.Write(MakeControlMessage(SetChunkSizeMessage, chunkSize), bytes);
      writer.SetChunkSize(chunkSize);
    }
    for (const RtmpMessage& message : sent) writer.Write(message, bytes);
    // Pieces of one byte cut through every header and extended timestamp, so the reader has to
    // keep its place between calls.
    for (size_t piece : {size_t{1}, size_t{7}, bytes.size()}) {
      for (bool reuse : {false, true}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize) +
                     ", pieces of " + std::to_string(piece) +
                     (reuse ? ", one message reused" : ""));
        RtmpChunkReader reader;
        const ReadResult result = ReadAll(reader, bytes, piece, reuse);
        EXPECT_EQ(result.error, "");
        ExpectSame(result.messages, sent);
        // The count covers headers and the Set Chunk Size message too, not just payloads.
        EXPECT_EQ(reader.BytesRead(), bytes.size());
        EXPECT_EQ(reader.ChunkSize(), chunkSize);
      }
    }
  }
}

// Written by hand, so that a writer and reader that agree on a mistake do
// not pass: an audio message of 32 bytes, then three more whose headers
// say only "20 ms later" (type 2) and "the same again" (type 3, which adds
// the last delta); then a 307-byte message in 128-byte chunks.
TEST(RtmpChunkStream, ReadsHeadersOfEveryForm) {
  // 03 is type 0 on chunk stream 3. Then come the timestamp 0x0003E8 (1000), the length 0x000020
  // (32), the type 8 and the stream id, which alone is little-endian: 39 30 00 00 is 0x3039, or
  // 12345.
  Bytes bytes = {0x03, 0x00, 0x03, 0xE8, 0x00, 0x00,
                 0x20, 0x08, 0x39, 0x30, 0x00, 0x00};
  bytes.resize(bytes.size() + 32, 0xA1);
  bytes.insert(bytes.end(), {0x83, 0x00, 0x00, 0x14});  // type 2, delta 20
  bytes.resize(bytes.size() + 32, 0xA2);
  // The same header byte has two meanings. Here the message before is complete, so C3 starts a new
  // one and adds the delta of 20 again; C4 further down comes inside a message and merely
  // continues it, with no change to the timestamp.
  bytes.push_back(0xC3);
  bytes.resize(bytes.size() + 32, 0xA3);
  bytes.push_back(0xC3);
  bytes.resize(bytes.size() + 32, 0xA4);
  // Type 1 on chunk stream 4 needs a header first: type 0, then type 1.
  bytes.insert(bytes.end(),
               {0x04, 0x00, 0x00, 0x64, 0x00, 0x01, 0x33, 0x09, 0x01, 0, 0, 0});
  // The header said 0x000133, which is 307 bytes: two chunks of 128 and a last one of 51.
  bytes.resize(bytes.size() + 128, 0xB1);
  bytes.push_back(0xC4);
  bytes.resize(bytes.size() + 128, 0xB2);
  bytes.push_back(0xC4);
  bytes.resize(bytes.size() + 51, 0xB3);
  // Type 1 on chunk stream 4: a delta of 0x28 (40) takes the timestamp from 100 to 140, the length
  // is 2 and the type 8. The stream id is not sent and stays 1.
  bytes.insert(bytes.end(), {0x44, 0x00, 0x00, 0x28, 0x00, 0x00, 0x02, 0x08});
  bytes.insert(bytes.end(), {0xEE, 0xEF});

  RtmpChunkReader reader;
  const ReadResult result = ReadAll(reader, bytes, bytes.size());
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.messages.size(), 6u);
  const uint32_t times[] = {1000, 1020, 1040, 1060, 100, 140};
  const size_t sizes[] = {32, 32, 32, 32, 307, 2};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.messages[i].timestamp, times[i]);
    EXPECT_EQ(result.messages[i].payload.size(), sizes[i]);
  }
  EXPECT_EQ(result.messages[0].streamId, 12345u);
  EXPECT_EQ(result.messages[3].payload.front(), 0xA4);
  EXPECT_EQ(result.messages[4].type, VideoMessage);
  // Index 128 is the first byte of the second chunk; a header byte left in the payload would show
  // here as C4.
  EXPECT_EQ(result.messages[4].payload[128], 0xB2);
  EXPECT_EQ(result.messages[5].type, AudioMessage);
  EXPECT_EQ(result.messages[5].streamId, 1u);
}

TEST(RtmpChunkStream, AbortDropsTheUnfinishedMessageOfItsChunkStream) {
  RtmpChunkWriter writer;
  Bytes whole;
  writer.Write(Message(4, VideoMessage, 1, 0, 300), whole);
  // A full header takes 12 bytes, one for the type and chunk stream and 11 for the message, and
  // 128 is the default chunk size.
  Bytes bytes(whole.begin(), whole.begin() + 12 + 128);  // the first chunk only
  writer.Write(MakeControlMessage(AbortMessage, 4), bytes);
  // The first writer has already used chunk stream 4 and may shorten its next header there. A new
  // writer has no history, so it starts with a full one.
  RtmpChunkWriter fresh;
  const RtmpMessage next = Message(4, VideoMessage, 1, 40, 10);
  fresh.Write(next, bytes);

  RtmpChunkReader reader;
  const ReadResult result = ReadAll(reader, bytes, 5);
  EXPECT_EQ(result.error, "");
  ExpectSame(result.messages, {next});
}

struct Refusal {
  const char* what;
  Bytes bytes;
  const char* error;
};

Bytes Written(const std::vector<RtmpMessage>& messages) {
  RtmpChunkWriter writer;
  Bytes bytes;
  for (const RtmpMessage& message : messages) writer.Write(message, bytes);
  return bytes;
}

TEST(RtmpChunkStream, RefusesWhatBreaksTheRulesOrPassesALimit) {
  const size_t limit = 64 * 1024;
  std::vector<RtmpMessage> manyStreams;
  // Ids 3 to 67 make 65 chunk streams, one more than the reader keeps.
  for (uint32_t id = 3; id < 3 + 65; ++id)
    manyStreams.push_back(Message(id, AudioMessage, 1, 0, 1));
  // Unfinished messages on many chunk streams: each a first chunk only.
  Bytes unfinished;
  {
    RtmpChunkWriter writer;
    writer.Write(MakeControlMessage(SetChunkSizeMessage, 60000), unfinished);
    writer.SetChunkSize(60000);
    // Each message is one byte longer than its chunk, so it stays unfinished, yet at 60,001 bytes
    // it is under the limit for a single message. Two of them hold 120,000 bytes, which passes;
    // the third brings 180,000, over the 131,072 allowed in total.
    for (uint32_t id = 3; id < 6; ++id) {
      Bytes one;
      writer.Write(Message(id, VideoMessage, 1, 0, 60001), one);
      unfinished.insert(unfinished.end(), one.begin(),
                        one.begin() + 12 + 60000);
    }
  }
  Bytes header0inside = Written({Message(4, VideoMessage, 1, 0, 300)});
  // Leaves the 300-byte message open after its first chunk, so the full header that is appended
  // next arrives in the middle of it.
  header0inside.resize(12 + 128);
  const Bytes again = Written({Message(4, VideoMessage, 1, 0, 10)});
  header0inside.insert(header0inside.end(), again.begin(), again.end());
  // In the handmade entries the first byte holds the header type in its top two bits and the chunk
  // stream in the rest: 0x45 is type 1 and 0xC5 type 3, both on chunk stream 5, which has no
  // earlier header to build on. The control message cut short states a length of 2, while a chunk
  // size takes four bytes.
  const Refusal cases[] = {
      {"Set Chunk Size 0",
       Written({MakeControlMessage(SetChunkSizeMessage, 0)}),
       "Set Chunk Size 0 refused"},
      {"Set Chunk Size 2^31",
       Written({MakeControlMessage(SetChunkSizeMessage, 0x80000000u)}),
       "Set Chunk Size 2147483648 refused"},
      {"a control message cut short",
       {0x02, 0, 0, 0, 0, 0, 2, SetChunkSizeMessage, 0, 0, 0, 0, 0x01, 0x00},
       "a control message cut short"},
      {"a message over the limit",
       Written({Message(4, VideoMessage, 1, 0, limit + 1)}),
       "a message of 65537 bytes, over the limit of 65536"},
      {"65 chunk streams", Written(manyStreams), "more than 64 chunk streams"},
      {"type 1 on a new chunk stream",
       {0x45, 0, 0, 0, 0, 0, 1, 8},
       "chunk stream 5 continues without a header"},
      {"type 3 on a new chunk stream",
       {0xC5},
       "chunk stream 5 continues without a header"},
      {"type 0 inside a message", header0inside,
       "a new message header inside a message on chunk stream 4"},
      {"unfinished messages over twice the limit", unfinished,
       "unfinished messages over 131072 bytes"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    RtmpChunkReader reader(limit);
    const ReadResult result = ReadAll(reader, c.bytes, 1000);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(RtmpChunkStream, TheLargestChunkSizeIsAccepted) {
  // One less than the 2^31 that the refusal table expects to be turned down, so the two tests fix
  // the boundary from both sides.
  RtmpChunkReader reader;
  const ReadResult result = ReadAll(
      reader, Written({MakeControlMessage(SetChunkSizeMessage, 0x7FFFFFFF)}),
      100);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(reader.ChunkSize(), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
