// The fan-out reader's checks must catch what they claim to: a figure of
// "0 continuity errors" means nothing if a lost packet would not count.

#include "StreamCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace HalvexBench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One 188-byte packet: payload only, or an adaptation field with the given
// flags (0x80 discontinuity, 0x10 PCR) and no payload when payload is false.
Bytes TsPacket(int pid, int counter, bool payload = true,
               std::uint8_t flags = 0, std::uint64_t pcrBase = 0) {
  // The 0xFF fill stands in for payload, and for the stuffing of an adaptation field longer than
  // what is written into it below.
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = std::uint8_t((pid >> 8) & 0x1F);
  p[2] = std::uint8_t(pid & 0xFF);
  const bool adaptation = flags != 0 || !payload;
  // Bit 5 announces an adaptation field and bit 4 a payload, with the counter in the low four
  // bits: flags 0x80 with payload and counter 9 gives 0x39.
  p[3] = std::uint8_t(((adaptation ? 2 : 0) | (payload ? 1 : 0)) << 4 |
                      (counter & 0x0F));
  if (adaptation) {
    // The length leaves out its own byte: 183 reaches the packet's end from byte 5, while 7 covers
    // the flags and six PCR bytes, so payload starts at byte 12.
    p[4] = payload ? 7 : 183;
    p[5] = flags;
    if (flags & 0x10) {
      // The 33-bit base goes out high bits first, its lowest bit on top of byte 10. A base of
      // 675000 becomes 00 05 26 5C 00.
      p[6] = std::uint8_t(pcrBase >> 25);
      p[7] = std::uint8_t(pcrBase >> 17);
      p[8] = std::uint8_t(pcrBase >> 9);
      p[9] = std::uint8_t(pcrBase >> 1);
      p[10] = std::uint8_t((pcrBase & 1) << 7);
      p[11] = 0;
    }
  }
  return p;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ContinuityCase {
  const char* name;
  Bytes stream;
  std::uint64_t errors;
};

TEST(TsMonitor, CountsContinuityErrorsWhereverTheBytesAreCut) {
  // In the lost case 4 is followed by 6, one error. A packet without payload repeats counter 3, so
  // 4 is still next. With two PIDs only 257 errs, going from 8 to 10.
  const std::vector<ContinuityCase> cases = {
      {"in order, wrapping",
       Join({TsPacket(256, 14), TsPacket(256, 15), TsPacket(256, 0),
             TsPacket(256, 1)}),
       0},
      {"one packet lost",
       Join({TsPacket(256, 3), TsPacket(256, 4), TsPacket(256, 6)}), 1},
      {"a single repeat is allowed",
       Join({TsPacket(256, 3), TsPacket(256, 3), TsPacket(256, 4)}), 0},
      {"flagged discontinuity",
       Join({TsPacket(256, 3), TsPacket(256, 9, true, 0x80)}), 0},
      {"no payload keeps the counter",
       Join({TsPacket(256, 3), TsPacket(256, 3, false), TsPacket(256, 4)}), 0},
      {"PIDs counted apart",
       Join({TsPacket(256, 3), TsPacket(257, 8), TsPacket(256, 4),
             TsPacket(257, 10)}),
       1},
      {"null packets ignored",
       Join({TsPacket(256, 3), TsPacket(0x1FFF, 0), TsPacket(256, 4)}), 0},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 100 bytes split every packet, so the monitor has to carry a partial one
    // between calls; 188 keeps to the packet boundaries.
    for (std::size_t cut : {std::size_t(1), std::size_t(100), std::size_t(188),
                            c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", fed in pieces of " +
                   std::to_string(cut));
      TsMonitor monitor([](double) {});
      for (std::size_t at = 0; at < c.stream.size(); at += cut) {
        monitor.Feed(c.stream.data() + at, std::min(cut, c.stream.size() - at));
      }
      EXPECT_EQ(monitor.ContinuityErrors(), c.errors);
      // Packets without payload and null packets count here too, though they leave the continuity
      // check alone.
      EXPECT_EQ(monitor.Packets(), c.stream.size() / 188);
      EXPECT_EQ(monitor.SkippedBytes(), 0u);
    }
  }
}

TEST(TsMonitor, ResyncsPastGarbageAndReadsPcrSeconds) {
  Bytes stream = {0x00, 0x12, 0x34};
  // The PCR base ticks at 90 kHz, so 675000 ticks are the 7.5 seconds expected below.
  const Bytes packet = TsPacket(256, 0, true, 0x10, 90000 * 7 + 45000);
  stream.insert(stream.end(), packet.begin(), packet.end());
  std::vector<double> clock;
  TsMonitor monitor([&clock](double seconds) { clock.push_back(seconds); });
  monitor.Feed(stream.data(), stream.size());
  EXPECT_EQ(monitor.SkippedBytes(), 3u);
  // Stops the test here if no clock value came, since the next line indexes the vector.
  ASSERT_EQ(clock.size(), 1u);
  EXPECT_DOUBLE_EQ(clock[0], 7.5);
}

struct ChunkedCase {
  const char* name;
  std::string wire;
  bool framed;
  std::string body;
  bool finished;
};

TEST(ChunkedDecoder, UndoesTheFramingOrRefusesIt) {
  // A is hexadecimal for ten bytes. The open stream declares four bytes and has two, which must be
  // delivered without waiting for the rest. The oversized length is 2^60, which still fits 64
  // bits, so a limit has to refuse it rather than an overflow.
  const std::vector<ChunkedCase> cases = {
      {"two chunks and the end",
       "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n", true,
       "hello0123456789", true},
      {"trailer fields", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", true, "abc",
       true},
      {"open stream", "3\r\nabc\r\n4\r\nde", true, "abcde", false},
      {"size not hexadecimal", "zz\r\nabc", false, "", false},
      {"chunk not followed by CRLF", "3\r\nabcd\r\n", false, "abc", false},
      {"size beyond any chunk", "1000000000000000\r\n", false, "", false},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t(1), c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", fed in pieces of " +
                   std::to_string(cut));
      ChunkedDecoder decoder;
      std::string body;
      bool framed = true;
      // Feeding ends at the first refusal, so the body compared below is what arrived before the
      // framing broke.
      for (std::size_t at = 0; at < c.wire.size() && framed; at += cut) {
        framed = decoder.Feed(
            reinterpret_cast<const std::uint8_t*>(c.wire.data()) + at,
            std::min(cut, c.wire.size() - at),
            [&body](const std::uint8_t* data, std::size_t size) {
              body.append(reinterpret_cast<const char*>(data), size);
            });
      }
      EXPECT_EQ(framed, c.framed);
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(decoder.Finished(), c.finished);
    }
  }
}

Bytes FlvTag(int type, std::uint32_t ms, std::size_t dataSize,
             std::uint32_t trailer) {
  // The timestamp's low 24 bits come first and its top eight bits follow in a byte of their own.
  Bytes tag = {std::uint8_t(type),
               std::uint8_t(dataSize >> 16),
               std::uint8_t(dataSize >> 8),
               std::uint8_t(dataSize),
               std::uint8_t(ms >> 16),
               std::uint8_t(ms >> 8),
               std::uint8_t(ms),
               std::uint8_t(ms >> 24),
               0,
               0,
               0};
  tag.resize(11 + dataSize, 0x17);
  // The trailer is big-endian and should equal 11 plus the data size: 31 for 20 bytes of data.
  // Passing 30 breaks the framing on purpose.
  for (int shift : {24, 16, 8, 0})
    tag.push_back(std::uint8_t(trailer >> shift));
  return tag;
}

TEST(FlvMonitor, CountsBrokenFramingAndVideoGoingBack) {
  // Nine bytes of file header, then the four-byte zero that stands before the first tag.
  const Bytes header = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes stream;
    std::uint64_t tags;
    std::uint64_t errors;
  };
  // A timestamp going back is an error but its tag still counts. A wrong trailer leaves its own
  // tag uncounted and hides the good one after it.
  const std::vector<Case> cases = {
      {"video and audio in order",
       Join({header, FlvTag(9, 0, 20, 31), FlvTag(8, 10, 5, 16),
             FlvTag(9, 40, 20, 31)}),
       3, 0},
      {"video timestamp goes back",
       Join({header, FlvTag(9, 80, 20, 31), FlvTag(9, 40, 20, 31)}), 2, 1},
      {"previous-tag size wrong",
       Join({header, FlvTag(9, 0, 20, 30), FlvTag(9, 40, 20, 31)}), 0, 1},
      {"not FLV at all", Join({Bytes(13, 0x47)}), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> clock;
    FlvMonitor monitor([&clock](double seconds) { clock.push_back(seconds); });
    // Each call lends a single byte that is gone afterwards, so the monitor must gather headers,
    // tags and trailers itself.
    for (std::uint8_t byte : c.stream) monitor.Feed(&byte, 1);
    EXPECT_EQ(monitor.Tags(), c.tags);
    EXPECT_EQ(monitor.Errors(), c.errors);
  }
}

}  // namespace
}  // namespace HalvexBench
