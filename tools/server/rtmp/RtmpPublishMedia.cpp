#include "RtmpPublishSession.h"

#include "ByteOrder.h"

// The media half of the session: metadata, audio and video messages, and
// aggregates, as FLV tags for the ingest, and the refusal of what it
// cannot read.

namespace Halvex {
namespace Server {
namespace {

std::string FourCcText(const unsigned char* code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = code[i];
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return text;
}

// The codec an enhanced tag's FourCC names, for the refusal's log line.
std::string CodecOfFourCc(const unsigned char* code) {
  const std::string fourCc = FourCcText(code);
  const char* name = nullptr;
  if (fourCc == "hvc1") name = "H.265";
  if (fourCc == "av01") name = "AV1";
  if (fourCc == "vp09") name = "VP9";
  if (fourCc == "avc1") name = "H.264";
  if (fourCc == "Opus") name = "Opus";
  if (fourCc == "fLaC") name = "FLAC";
  if (fourCc == "ac-3") name = "AC-3";
  if (fourCc == "ec-3") name = "E-AC-3";
  if (fourCc == "mp4a") name = "AAC";
  return name == nullptr ? "FourCC " + fourCc
                         : std::string(name) + " (" + fourCc + ")";
}

// A metadata codec id past the legacy range is a FourCC.
bool FourCcCodecId(const AmfValue* id, unsigned char code[4]) {
  if (id == nullptr || !id->IsNumber() ||
      !(id->number >= 256 && id->number < 4294967296.0)) {
    return false;
  }
  const auto value = static_cast<uint32_t>(id->number);
  for (int i = 0; i < 4; ++i)
    code[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  return true;
}

}  // namespace

bool RtmpPublishSession::FailPublish(const std::string& reason,
                                     std::vector<unsigned char>& out) {
  SendStatus("error", "NetStream.Publish.Failed", reason, out);
  return Close(reason), false;
}

void RtmpPublishSession::StartFlv(bool audio, bool video) {
  flvStarted_ = true;
  flv_.clear();
  AppendFlvHeader(flv_, audio, video);
  handler_.OnFlv(flv_.data(), flv_.size());
}

bool RtmpPublishSession::Data(const RtmpMessage& message, size_t skip,
                              std::vector<unsigned char>& out) {
  if (state_ != State::Publishing || message.streamId != publishStream_)
    return true;
  if (message.payload.size() < skip) return true;
  const unsigned char* data = message.payload.data() + skip;
  const size_t size = message.payload.size() - skip;
  AmfReader reader(data, size);
  AmfValue first;
  if (!reader.Read(first) || !first.IsString()) return true;
  // "@setDataFrame" asks us to keep what follows as the stream's data
  // frame; the FLV tag holds just that ("onMetaData", then the values).
  size_t start = 0;
  if (first.string == "@setDataFrame") {
    start = reader.Offset();
    if (!reader.Read(first) || !first.IsString()) return true;
  }
  if (first.string != "onMetaData") return true;
  AmfValue metadata;
  if (reader.Read(metadata)) {
    // The metadata says which tracks come, so that the demuxer need not
    // wait for one that never does.
    if (!flvStarted_ &&
        (metadata.Find("videocodecid") || metadata.Find("audiocodecid"))) {
      StartFlv(metadata.Find("audiocodecid") != nullptr,
               metadata.Find("videocodecid") != nullptr);
    }
    unsigned char code[4];
    if (FourCcCodecId(metadata.Find("videocodecid"), code) ||
        FourCcCodecId(metadata.Find("audiocodecid"), code)) {
      refusedCodec_ = true;
      return FailPublish("codec " + CodecOfFourCc(code) +
                             " over enhanced RTMP is not supported",
                         out);
    }
  }
  return Media(FlvScriptTag, message.timestamp, data + start, size - start,
               out);
}

bool RtmpPublishSession::Media(FlvTagType type, uint32_t timestamp,
                               const unsigned char* data, size_t size,
                               std::vector<unsigned char>& out) {
  if (size == 0) return true;
  if (type == FlvVideoTag && (data[0] & 0x80) != 0) {
    if (size < 5) return FailPublish("a video tag cut short", out);
    refusedCodec_ = true;
    return FailPublish("codec " + CodecOfFourCc(data + 1) +
                           " over enhanced RTMP is not supported",
                       out);
  }
  if (type == FlvAudioTag && (data[0] >> 4) == 9) {
    if (size < 5) return FailPublish("an audio tag cut short", out);
    refusedCodec_ = true;
    return FailPublish("codec " + CodecOfFourCc(data + 1) +
                           " over enhanced RTMP is not supported",
                       out);
  }
  if (!flvStarted_) StartFlv(true, true);
  flv_.clear();
  AppendFlvTag(flv_, type, timestamp, data, size);
  handler_.OnFlv(flv_.data(), flv_.size());
  return true;
}

bool RtmpPublishSession::Aggregate(const RtmpMessage& message,
                                   std::vector<unsigned char>& out) {
  // FLV tags back to back, each followed by its size; their times are
  // made relative to the first and moved to the message's.
  const unsigned char* data = message.payload.data();
  const size_t size = message.payload.size();
  size_t offset = 0;
  bool first = true;
  uint32_t base = 0;
  while (size - offset >= 11) {
    const unsigned char* tag = data + offset;
    const size_t length = ReadBigEndian(tag + 1, 3);
    const uint32_t time = uint32_t{tag[7]} << 24 | ReadBigEndian(tag + 4, 3);
    if (length > size - offset - 11)
      return Close("an aggregate message cut short"), false;
    if (first) {
      base = time;
      first = false;
    }
    const uint32_t timestamp = message.timestamp + (time - base);
    if (tag[0] == FlvAudioTag || tag[0] == FlvVideoTag) {
      if (!Media(static_cast<FlvTagType>(tag[0]), timestamp, tag + 11, length,
                 out))
        return false;
    }
    offset += 11 + length;
    offset += size - offset >= 4 ? 4 : size - offset;  // the back pointer
  }
  return true;
}

}  // namespace Server
}  // namespace Halvex
