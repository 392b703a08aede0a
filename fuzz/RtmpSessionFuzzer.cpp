// halvex_rtmp_fuzzer: an input is the byte stream of one RTMP client (the
// seeds are real publish sessions), fed to the server's session layer in
// pieces of changing size. Its FLV output must be well framed (the file
// header, then whole tags, each with its previous-tag size) and the bytes it
// answers with must read back as a valid chunk stream; AMF0 is also read
// straight from the input. A mismatch aborts, and so do AddressSanitizer,
// UndefinedBehaviorSanitizer and leak findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Amf0.h"
#include "RtmpChunkStream.h"
#include "RtmpHandshake.h"
#include "RtmpPublishSession.h"

namespace {

using namespace Halvex::Server;

void Check(bool condition) {
  if (!condition) std::abort();
}

uint32_t Field(const unsigned char* data, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return value;
}

class CheckingHandler : public RtmpPublishHandler {
 public:
  Verdict OnPublish(const RtmpPublishRequest& request,
                    std::string& why) override {
    Check(!request.name.empty() && request.name.find('?') == std::string::npos);
    Check(!published_);
    published_ = true;
    // Some names are refused, to reach the refusals too.
    if (request.name[0] == 'x') {
      why = "refused by the fuzzer";
      return Verdict::BadName;
    }
    return request.name[0] == 'y' ? Verdict::Failed : Verdict::Accepted;
  }
  void OnFlv(const unsigned char* data, size_t size) override {
    Check(!ended_);
    if (!sawHeader_) {
      Check(size == 13 && data[0] == 'F' && data[1] == 'L' && data[2] == 'V');
      sawHeader_ = true;
      return;
    }
    Check(size >= 15);
    Check(data[0] == FlvAudioTag || data[0] == FlvVideoTag ||
          data[0] == FlvScriptTag);
    Check(Field(data + 1, 3) == size - 15);
    Check(Field(data + size - 4, 4) == size - 4);
  }
  void OnUnpublish() override {
    Check(published_ && !ended_);
    ended_ = true;
  }

 private:
  bool published_ = false;
  bool sawHeader_ = false;
  bool ended_ = false;
};

// Reads what the server sent back; it must always be a valid chunk stream.
class AnswerChecker {
 public:
  void Take(const std::vector<unsigned char>& out) {
    size_t offset = 0;
    if (handshakeLeft_ > 0) {
      const size_t skip =
          out.size() < handshakeLeft_ ? out.size() : handshakeLeft_;
      offset += skip;
      handshakeLeft_ -= skip;
    }
    while (offset < out.size()) {
      size_t used = 0;
      RtmpMessage message;
      const auto status =
          reader_.Read(out.data() + offset, out.size() - offset, used, message);
      Check(status != RtmpChunkReader::Status::Failed);
      offset += used;
      if (status == RtmpChunkReader::Status::NeedMore) break;
      if (message.type == Amf0CommandMessage) {
        AmfReader amf(message.payload.data(), message.payload.size());
        AmfValue value;
        while (amf.Read(value)) {
        }
        Check(amf.Error().empty());
      }
    }
  }

 private:
  size_t handshakeLeft_ = 1 + 2 * RtmpHandshake::BlockSize;
  RtmpChunkReader reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    AmfReader amf(data, size);
    AmfValue value;
    std::vector<unsigned char> written;
    while (amf.Read(value)) WriteAmf(written, value);
  }

  CheckingHandler handler;
  // A small message limit, so that the limit's refusals are reached too.
  RtmpPublishSession session(handler, 64 * 1024);
  AnswerChecker answers;
  static const size_t Pieces[] = {1, 7, 1537, 128, 3, 4096, 200, 1536, 11};
  const size_t pieceCount = sizeof Pieces / sizeof Pieces[0];
  size_t piece = size > 0 ? data[size - 1] % pieceCount : 0;
  size_t offset = 0;
  while (offset < size) {
    const size_t take =
        Pieces[piece] < size - offset ? Pieces[piece] : size - offset;
    piece = (piece + 1) % pieceCount;
    std::vector<unsigned char> out;
    const auto status = session.Feed(data + offset, take, out);
    answers.Take(out);
    offset += take;
    if (status == RtmpPublishSession::Status::Close) {
      Check(!session.CloseReason().empty());
      std::vector<unsigned char> after;
      Check(session.Feed(data, size, after) ==
                RtmpPublishSession::Status::Close &&
            after.empty());
      break;
    }
  }
  return 0;
}
