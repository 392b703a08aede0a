// RtmpHandshake: the server's side of the RTMP handshake, from the client's
// first byte to the end of its C2.
//
// It answers both forms clients send. In the plain form (C1's version field
// zero, or no digest that checks out) S1 is our own random block and S2
// echoes C1. In the digest form, which FFmpeg, GStreamer and OBS send, C1
// carries an HMAC-SHA256 at one of two places; S1 then carries our own digest
// at the same place and S2 is signed with a key derived from C1's digest, as
// those clients check before they go on. C2 is read and not checked: what a
// client signs there proves nothing to a server that accepts anyone.
//
// It reads exactly 1 + 1536 + 1536 bytes; what follows belongs to the chunk
// stream. A first byte other than 3 (unencrypted RTMP) fails the handshake.
//
// Thread-safety: one connection's object, used by one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_RTMP_RTMP_HANDSHAKE_H_
#define HALVEX_TOOLS_SERVER_RTMP_RTMP_HANDSHAKE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {

class RtmpHandshake {
 public:
  static constexpr size_t BlockSize = 1536;
  static constexpr unsigned char Version = 3;
  static constexpr size_t DigestSize = 32;

  enum class State { Reading, Done, Failed };
  enum class Form { Unknown, Plain, Digest };

  // `seed` makes S1's and S2's random bytes; any value will do.
  explicit RtmpHandshake(uint32_t seed = 0x1234567u);

  // Takes bytes of the handshake; `consumed` says how many of them it used
  // (the rest are chunk stream bytes once the state is Done). Appends what
  // to send to `out`.
  State Feed(const unsigned char* data, size_t size, size_t& consumed,
             std::vector<unsigned char>& out);
  State GetState() const { return state_; }
  Form GetForm() const { return form_; }
  const std::string& Error() const { return error_; }

  // The digest of a block laid out with the offset scheme 0 or 1, keyed with
  // `key`: how both sides sign C1 and S1. Exposed for the tests, which play
  // the client.
  static std::array<unsigned char, DigestSize> BlockDigest(
      const unsigned char* block, int scheme, const unsigned char* key,
      size_t keySize);
  static size_t DigestOffset(const unsigned char* block, int scheme);
  // The keys each side signs its block with, and the full keys the other
  // side's S2 or C2 is signed with.
  static const unsigned char* ClientKey(size_t& shortSize, size_t& fullSize);
  static const unsigned char* ServerKey(size_t& shortSize, size_t& fullSize);
  static std::array<unsigned char, DigestSize> Hmac(const unsigned char* key,
                                                    size_t keySize,
                                                    const unsigned char* data,
                                                    size_t size);

 private:
  void Answer(std::vector<unsigned char>& out);
  uint32_t NextRandom();

  State state_ = State::Reading;
  Form form_ = Form::Unknown;
  uint32_t random_;
  std::vector<unsigned char> buffer_;  // C0 + C1, then C2; at most 1537 bytes
  bool answered_ = false;
  std::string error_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_RTMP_HANDSHAKE_H_
