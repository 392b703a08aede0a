/*
 * Tests the server side of the RTMP handshake, in which the client sends C0, C1 and C2 and the
 * server answers with S0, S1 and S2. ClientHello builds C0 and C1, signed or not, and FeedAll
 * passes bytes to a handshake in one call and keeps the state, the answer and the number of bytes
 * used. The tests then look at which form was chosen, recompute the signatures as a client would,
 * and check that no byte after C2 is taken.
 */
#include "RtmpHandshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t Block = RtmpHandshake::BlockSize;

// C0 and a C1 as a client of either form writes it.
Bytes ClientHello(uint32_t version, int scheme) {
  Bytes hello(1 + Block);
  hello[0] = 3;
  for (size_t i = 1; i < hello.size(); ++i)
    hello[i] = static_cast<unsigned char>(i * 7 + 3);
  unsigned char* c1 = hello.data() + 1;
  for (int i = 0; i < 4; ++i)
    c1[4 + i] = static_cast<unsigned char>(version >> (24 - 8 * i));
  if (scheme >= 0) {
    size_t shortSize = 0;
    size_t fullSize = 0;
    const unsigned char* key = RtmpHandshake::ClientKey(shortSize, fullSize);
    // The digest is computed before it is put in place, while the server's is checked below with
    // the digest already there. Both work because BlockDigest leaves the digest's own 32 bytes
    // out.
    const auto digest = RtmpHandshake::BlockDigest(c1, scheme, key, shortSize);
    std::memcpy(c1 + RtmpHandshake::DigestOffset(c1, scheme), digest.data(),
                digest.size());
  }
  return hello;
}

struct Answer {
  RtmpHandshake::State state;
  Bytes out;
  size_t consumed;
};

Answer FeedAll(RtmpHandshake& handshake, const Bytes& bytes) {
  Answer answer{RtmpHandshake::State::Reading, {}, 0};
  answer.state =
      handshake.Feed(bytes.data(), bytes.size(), answer.consumed, answer.out);
  return answer;
}

TEST(RtmpHandshake, ThePlainFormEchoesC1) {
  RtmpHandshake handshake;
  const Bytes hello = ClientHello(0, -1);
  const Answer answer = FeedAll(handshake, hello);
  // Still Reading although the whole answer is out: C2 has yet to come.
  EXPECT_EQ(answer.state, RtmpHandshake::State::Reading);
  EXPECT_EQ(handshake.GetForm(), RtmpHandshake::Form::Plain);
  ASSERT_EQ(answer.out.size(), 1 + 2 * Block);
  EXPECT_EQ(answer.out[0], 3);
  // S2 begins after the one byte of S0 and the block of S1, and has to equal C1, which follows C0
  // in the hello.
  EXPECT_EQ(Bytes(answer.out.begin() + 1 + Block, answer.out.end()),
            Bytes(hello.begin() + 1, hello.end()));
}

TEST(RtmpHandshake, TheDigestFormIsAnsweredAsTheClientChecksIt) {
  size_t shortSize = 0;
  size_t fullSize = 0;
  const unsigned char* serverKey =
      RtmpHandshake::ServerKey(shortSize, fullSize);
  // Both places for the digest are tried, since the server has to find out from C1 alone which one
  // the client used and then use the same for S1.
  for (int scheme = 0; scheme < 2; ++scheme) {
    SCOPED_TRACE(scheme);
    RtmpHandshake handshake(42);
    const Bytes hello = ClientHello(0x80000702, scheme);
    const Answer answer = FeedAll(handshake, hello);
    ASSERT_EQ(handshake.GetForm(), RtmpHandshake::Form::Digest);
    ASSERT_EQ(answer.out.size(), 1 + 2 * Block);
    const unsigned char* s1 = answer.out.data() + 1;
    const unsigned char* s2 = s1 + Block;
    EXPECT_NE(s1[4] | s1[5] | s1[6] | s1[7], 0);  // a version: "I sign"
    // S1's digest, where the client's scheme puts it, with the server's key.
    const auto expected =
        RtmpHandshake::BlockDigest(s1, scheme, serverKey, shortSize);
    EXPECT_EQ(0, std::memcmp(expected.data(),
                             s1 + RtmpHandshake::DigestOffset(s1, scheme), 32));
    // S2 signed with a key made from C1's digest.
    const unsigned char* c1 = hello.data() + 1;
    // Two steps: the full server key over C1's digest gives a key for this client, and that key
    // signs all of S2 but its last 32 bytes, where the signature itself sits. The digest of S1
    // above takes just the short part of the server key.
    const auto key = RtmpHandshake::Hmac(
        serverKey, fullSize, c1 + RtmpHandshake::DigestOffset(c1, scheme), 32);
    const auto signature =
        RtmpHandshake::Hmac(key.data(), key.size(), s2, Block - 32);
    EXPECT_EQ(0, std::memcmp(signature.data(), s2 + Block - 32, 32));
  }
}

TEST(RtmpHandshake, AVersionWithoutAValidDigestGetsThePlainForm) {
  RtmpHandshake handshake;
  Bytes hello = ClientHello(0x80000702, 0);
  // Flipping one bit of the digest makes it wrong while the version still claims a signature, so
  // the choice of form must rest on the check and not on the version.
  hello[1 + RtmpHandshake::DigestOffset(hello.data() + 1, 0)] ^= 1;
  FeedAll(handshake, hello);
  EXPECT_EQ(handshake.GetForm(), RtmpHandshake::Form::Plain);
}

TEST(RtmpHandshake, EndsAfterC2AndLeavesTheChunkStreamBytes) {
  Bytes session = ClientHello(0, -1);
  session.resize(session.size() + Block, 0x55);  // C2
  const Bytes chunkStream = {0x02, 0x00, 0x00};
  session.insert(session.end(), chunkStream.begin(), chunkStream.end());

  RtmpHandshake whole;
  const Answer answer = FeedAll(whole, session);
  EXPECT_EQ(answer.state, RtmpHandshake::State::Done);
  // The three chunk stream bytes must be left to the caller, since the handshake has no use for
  // them and a chunk reader needs them from the first one on.
  EXPECT_EQ(answer.consumed, session.size() - chunkStream.size());

  // Byte by byte: the same answer, and Done exactly after C2.
  RtmpHandshake bytewise;
  // Collects the answer over all the calls, as Feed appends to it. Comparing it with the answer of
  // the other handshake also requires that two handshakes made without an argument produce the
  // same S1.
  Bytes out;
  size_t fed = 0;
  while (bytewise.GetState() == RtmpHandshake::State::Reading) {
    size_t consumed = 0;
    bytewise.Feed(session.data() + fed, 1, consumed, out);
    ASSERT_EQ(consumed, 1u);
    ++fed;
  }
  EXPECT_EQ(bytewise.GetState(), RtmpHandshake::State::Done);
  EXPECT_EQ(fed, answer.consumed);
  EXPECT_EQ(out, answer.out);
}

// One byte has to be enough for a refusal, without waiting for the rest of C1, and nothing may be
// sent back. The number in the error is the byte in decimal: 'G' is 71.
TEST(RtmpHandshake, RefusesAnotherFirstByteAtOnce) {
  const struct {
    unsigned char first;
    const char* error;
  } cases[] = {
      {6, "encrypted RTMP is not offered"},
      {'G', "not an RTMP handshake (version byte 71)"},
      {0, "not an RTMP handshake (version byte 0)"},
  };
  for (const auto& c : cases) {
    RtmpHandshake handshake;
    Bytes out;
    size_t consumed = 0;
    EXPECT_EQ(handshake.Feed(&c.first, 1, consumed, out),
              RtmpHandshake::State::Failed);
    EXPECT_EQ(handshake.Error(), c.error);
    EXPECT_TRUE(out.empty());
  }
}

// The recorded sessions of the fuzz seeds: FFmpeg's client signs its C1,
// GStreamer's does not.
TEST(RtmpHandshake, KnowsTheFormsOfRecordedClients) {
  const struct {
    const char* file;
    RtmpHandshake::Form form;
  } cases[] = {
      {"ffmpeg_publish", RtmpHandshake::Form::Digest},
      {"gstreamer_rtmp2sink", RtmpHandshake::Form::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream file(std::string(HALVEX_RTMP_SEEDS) + "/" + c.file,
                       std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const Bytes session((std::istreambuf_iterator<char>(file)),
                        std::istreambuf_iterator<char>());
    // A file that is missing or cut short ends here, rather than as a puzzling handshake state.
    // The size is that of C0, C1 and C2, with at least one byte of the session behind them.
    ASSERT_GT(session.size(), 1 + 2 * Block);
    RtmpHandshake handshake;
    Bytes out;
    size_t consumed = 0;
    EXPECT_EQ(handshake.Feed(session.data(), session.size(), consumed, out),
              RtmpHandshake::State::Done);
    EXPECT_EQ(handshake.GetForm(), c.form);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
