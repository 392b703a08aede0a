#include "RtmpHandshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"

namespace Halvex {
namespace Server {
namespace {

// The two sides' keys: a text each (30 and 36 bytes, the short keys that
// sign C1 and S1) followed by the same 32 bytes (the full keys, which sign
// the digest S2 and C2 are keyed from). Clients check our S1 and S2 with
// them, so they are what every client expects, byte for byte.
constexpr unsigned char KeyTail[32] = {
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
    0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
    0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
constexpr char ClientText[] = "Genuine Adobe Flash Player 001";
constexpr char ServerText[] = "Genuine Adobe Flash Media Server 001";

struct Key {
  unsigned char bytes[80];
  size_t shortSize;
  size_t fullSize;
};

Key MakeKey(const char* text, size_t size) {
  Key key{};
  std::memcpy(key.bytes, text, size);
  std::memcpy(key.bytes + size, KeyTail, sizeof KeyTail);
  key.shortSize = size;
  key.fullSize = size + sizeof KeyTail;
  return key;
}

const Key& ClientKeyBytes() {
  static const Key key = MakeKey(ClientText, sizeof ClientText - 1);
  return key;
}

const Key& ServerKeyBytes() {
  static const Key key = MakeKey(ServerText, sizeof ServerText - 1);
  return key;
}

// The version field of our S1 in the digest form: any non-zero value says
// "a server that signs"; this one is ours.
constexpr uint32_t ServerVersion = 0x01000001;
constexpr size_t C0C1Size = 1 + RtmpHandshake::BlockSize;

void PutBigEndian32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

}  // namespace

const unsigned char* RtmpHandshake::ClientKey(size_t& shortSize,
                                              size_t& fullSize) {
  shortSize = ClientKeyBytes().shortSize;
  fullSize = ClientKeyBytes().fullSize;
  return ClientKeyBytes().bytes;
}

const unsigned char* RtmpHandshake::ServerKey(size_t& shortSize,
                                              size_t& fullSize) {
  shortSize = ServerKeyBytes().shortSize;
  fullSize = ServerKeyBytes().fullSize;
  return ServerKeyBytes().bytes;
}

std::array<unsigned char, RtmpHandshake::DigestSize> RtmpHandshake::Hmac(
    const unsigned char* key, size_t keySize, const unsigned char* data,
    size_t size) {
  std::array<unsigned char, DigestSize> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keySize), data, size, digest.data(),
       &length);
  return digest;
}

size_t RtmpHandshake::DigestOffset(const unsigned char* block, int scheme) {
  // Scheme 0 keeps its digest in the first half after the time and version
  // fields, scheme 1 in the second half; four bytes before each half's
  // range say where.
  const size_t base = scheme == 0 ? 8 : 772;
  const size_t sum =
      size_t{block[base]} + block[base + 1] + block[base + 2] + block[base + 3];
  return sum % 728 + base + 4;
}

std::array<unsigned char, RtmpHandshake::DigestSize> RtmpHandshake::BlockDigest(
    const unsigned char* block, int scheme, const unsigned char* key,
    size_t keySize) {
  const size_t offset = DigestOffset(block, scheme);
  unsigned char message[BlockSize - DigestSize];
  std::memcpy(message, block, offset);
  std::memcpy(message + offset, block + offset + DigestSize,
              BlockSize - offset - DigestSize);
  return Hmac(key, keySize, message, sizeof message);
}

RtmpHandshake::RtmpHandshake(uint32_t seed) : random_(seed == 0 ? 1 : seed) {
  buffer_.reserve(C0C1Size);
}

uint32_t RtmpHandshake::NextRandom() {
  // xorshift32: the random bytes only need to differ, not to be secret.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  return random_;
}

RtmpHandshake::State RtmpHandshake::Feed(const unsigned char* data, size_t size,
                                         size_t& consumed,
                                         std::vector<unsigned char>& out) {
  consumed = 0;
  while (state_ == State::Reading && consumed < size) {
    const size_t want = (answered_ ? BlockSize : C0C1Size) - buffer_.size();
    const size_t take = std::min(want, size - consumed);
    buffer_.insert(buffer_.end(), data + consumed, data + consumed + take);
    consumed += take;
    if (!answered_ && !buffer_.empty() && buffer_[0] != Version) {
      state_ = State::Failed;
      error_ = buffer_[0] == 6 ? "encrypted RTMP is not offered"
                               : "not an RTMP handshake (version byte " +
                                     std::to_string(buffer_[0]) + ")";
      break;
    }
    if (take < want) break;
    if (!answered_) {
      Answer(out);
      answered_ = true;
      buffer_.clear();
    } else {
      state_ = State::Done;  // C2 arrived
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
  }
  return state_;
}

void RtmpHandshake::Answer(std::vector<unsigned char>& out) {
  const unsigned char* c1 = buffer_.data() + 1;
  const Key& client = ClientKeyBytes();
  const Key& server = ServerKeyBytes();
  int scheme = -1;
  const uint32_t clientVersion = ReadBigEndian(c1 + 4, 4);
  if (clientVersion != 0) {
    for (int candidate = 0; candidate < 2 && scheme < 0; ++candidate) {
      const auto digest =
          BlockDigest(c1, candidate, client.bytes, client.shortSize);
      if (std::memcmp(digest.data(), c1 + DigestOffset(c1, candidate),
                      DigestSize) == 0) {
        scheme = candidate;
      }
    }
  }
  form_ = scheme >= 0 ? Form::Digest : Form::Plain;

  const size_t start = out.size();
  out.resize(start + 1 + 2 * BlockSize);
  out[start] = Version;
  unsigned char* s1 = out.data() + start + 1;
  unsigned char* s2 = s1 + BlockSize;
  for (size_t i = 0; i < BlockSize; i += 4)
    PutBigEndian32(s1 + i, NextRandom());
  PutBigEndian32(s1, 0);  // our epoch starts now
  if (form_ == Form::Plain) {
    PutBigEndian32(s1 + 4, 0);
    std::memcpy(s2, c1, BlockSize);
    return;
  }
  PutBigEndian32(s1 + 4, ServerVersion);
  const auto ours = BlockDigest(s1, scheme, server.bytes, server.shortSize);
  std::memcpy(s1 + DigestOffset(s1, scheme), ours.data(), DigestSize);

  for (size_t i = 0; i < BlockSize; i += 4)
    PutBigEndian32(s2 + i, NextRandom());
  const unsigned char* clientDigest = c1 + DigestOffset(c1, scheme);
  const auto s2Key =
      Hmac(server.bytes, server.fullSize, clientDigest, DigestSize);
  const auto signature =
      Hmac(s2Key.data(), s2Key.size(), s2, BlockSize - DigestSize);
  std::memcpy(s2 + BlockSize - DigestSize, signature.data(), DigestSize);
}

}  // namespace Server
}  // namespace Halvex
