#include "HlsPackager.h"

#include <utility>

#include "HlsMedia.h"

namespace Halvex {
namespace Server {
namespace {

constexpr AVRational Ts90k{1, 90000};
constexpr int64_t WrapPeriod = int64_t{1} << 33;
constexpr int64_t AacFrameSamples = 1024;
// A frame is added to a part only while the part stays within its target;
// this much leeway absorbs the rounding of 90 kHz durations.
constexpr double PartLeewaySeconds = 0.0005;

}  // namespace

HlsPackager::HlsPackager(std::shared_ptr<HlsWindow> window, int width, int height)
    : window_(std::move(window)), width_(width), height_(height) {}

void HlsPackager::Feed(const unsigned char* data, size_t size) {
  reader_.Feed(data, size, [this](HlsUnit&& unit) { OnUnit(std::move(unit)); });
}

void HlsPackager::Finish() {
  reader_.Flush([this](HlsUnit&& unit) { OnUnit(std::move(unit)); });
  if (writer_) {
    if (haveHeld_) WriteHeldVideo(lastDuration_);
    CutPart();
  }
  window_->End();
}

int64_t HlsPackager::Unwrap(int64_t timestamp) {
  if (lastRaw_ >= 0) {
    const int64_t step = timestamp - lastRaw_;
    if (step < -WrapPeriod / 2) wrapOffset_ += WrapPeriod;
    if (step > WrapPeriod / 2) wrapOffset_ -= WrapPeriod;
  }
  lastRaw_ = timestamp;
  return timestamp + wrapOffset_;
}

void HlsPackager::OnUnit(HlsUnit&& unit) {
  if (unit.pts < 0) {
    ++dropped_;
    return;
  }
  const int64_t pts = Unwrap(unit.pts);
  unit.dts = unit.dts < 0 ? pts : pts - (unit.pts - unit.dts);
  unit.pts = pts;
  if (writer_) {
    if (unit.video) {
      const bool key = IsKeyFrame(reader_.VideoCodec(), unit.data.data(), unit.data.size());
      OnVideo(Frame{std::move(unit), key});
    } else {
      OnAudio(unit);
    }
    return;
  }
  // Before the tracks are known: gather from the first key frame with
  // parameter sets, and wait for the first audio frame where there is audio.
  if (unit.video) {
    const HlsCodec codec = reader_.VideoCodec();
    if (waiting_.empty()) {
      if (!IsKeyFrame(codec, unit.data.data(), unit.data.size()) ||
          ParameterSets(codec, unit.data.data(), unit.data.size()).empty()) {
        ++dropped_;
        return;
      }
      waitingForAudio_ = reader_.AudioCodec() == HlsCodec::Aac;
    }
    waiting_.push_back(std::move(unit));
  } else {
    if (waiting_.empty()) return;
    AdtsHeader header;
    if (!haveAudioConfig_ && ParseAdts(unit.data.data(), unit.data.size(), header)) {
      audioConfig_ = header;
      haveAudioConfig_ = true;
    }
    waiting_.push_back(std::move(unit));
  }
  const bool ready = !waitingForAudio_ || haveAudioConfig_ ||
                     waiting_.size() >= MaxWaitingUnits;
  if (!ready) return;
  const HlsUnit& first = waiting_.front();
  if (!OpenWriter(ParameterSets(reader_.VideoCodec(), first.data.data(), first.data.size()))) {
    waiting_.clear();
    return;
  }
  origin_ = first.dts;
  Replay();
}

bool HlsPackager::OpenWriter(const std::vector<unsigned char>& parameterSets) {
  CmafTrack video;
  video.codec = reader_.VideoCodec();
  video.config = parameterSets;
  video.width = width_;
  video.height = height_;
  CmafTrack audio;
  if (haveAudioConfig_) {
    audio.codec = HlsCodec::Aac;
    audio.config.assign(audioConfig_.config, audioConfig_.config + 2);
    audio.sampleRate = audioConfig_.sampleRate;
    audio.channels = audioConfig_.channels;
  }
  writer_ = CmafWriter::Open(video, audio, lastError_);
  if (!writer_) return false;
  videoConfig_ = parameterSets;
  window_->BeginInit(std::make_shared<const std::vector<unsigned char>>(writer_->Init()));
  partStartsSegment_ = true;
  lastAudioDts_ = INT64_MIN;
  return true;
}

void HlsPackager::Replay() {
  std::deque<HlsUnit> waiting;
  waiting.swap(waiting_);
  for (HlsUnit& unit : waiting) {
    if (unit.video) {
      const bool key = IsKeyFrame(reader_.VideoCodec(), unit.data.data(), unit.data.size());
      OnVideo(Frame{std::move(unit), key});
    } else {
      OnAudio(unit);
    }
  }
}

void HlsPackager::OnVideo(Frame&& frame) {
  if (haveHeld_ && frame.unit.dts <= held_.unit.dts) {
    ++dropped_;  // not after the frame before: the muxer would refuse it
    return;
  }
  if (frame.key) {
    std::vector<unsigned char> sets =
        ParameterSets(reader_.VideoCodec(), frame.unit.data.data(), frame.unit.data.size());
    if (!sets.empty() && sets != videoConfig_) {
      // New parameters: this writer's last part, then a new init section.
      if (haveHeld_) WriteHeldVideo(frame.unit.dts - held_.unit.dts);
      CutPart();
      if (!OpenWriter(sets)) {
        writer_.reset();
        return;
      }
      origin_ = frame.unit.dts;
    }
  }
  if (haveHeld_) WriteHeldVideo(frame.unit.dts - held_.unit.dts);
  if (partHasVideo_) {
    const double next = static_cast<double>(lastDuration_) / 90000.0;
    const bool forced =
        !frame.key &&
        (window_->CurrentSegmentSeconds() + partSeconds_ + next > window_->MaxSegmentSeconds() ||
         window_->CurrentSegmentBytes() + partBytes_ + frame.unit.data.size() > MaxSegmentBytes);
    if (frame.key || forced ||
        partSeconds_ + next > window_->PartTargetSeconds() + PartLeewaySeconds) {
      CutPart();
      if (frame.key || forced) partStartsSegment_ = true;
    }
  }
  if (!writer_) return;
  held_ = std::move(frame);
  haveHeld_ = true;
}

void HlsPackager::WriteHeldVideo(int64_t duration) {
  haveHeld_ = false;
  if (!writer_) return;
  const AVRational base = writer_->TimeBase(0);
  const HlsUnit& unit = held_.unit;
  const int result = writer_->Write(
      0, unit.data.data(), unit.data.size(), av_rescale_q(unit.dts - origin_, Ts90k, base),
      av_rescale_q(unit.pts - origin_, Ts90k, base), av_rescale_q(duration, Ts90k, base),
      held_.key);
  if (result < 0) {
    ++dropped_;
    lastError_ = "the MP4 muxer refused a video frame: " + Relay::ErrorText(result);
    return;
  }
  if (!partHasVideo_) partIndependent_ = held_.key;
  partHasVideo_ = true;
  partSeconds_ += static_cast<double>(duration) / 90000.0;
  partBytes_ += unit.data.size();
  lastDuration_ = duration;
}

void HlsPackager::OnAudio(const HlsUnit& unit) {
  if (!writer_ || !writer_->HasAudio()) return;
  const AVRational base = writer_->TimeBase(1);
  size_t at = 0;
  for (int64_t index = 0; at < unit.data.size(); ++index) {
    AdtsHeader header;
    if (!ParseAdts(unit.data.data() + at, unit.data.size() - at, header) ||
        header.config[0] != audioConfig_.config[0] ||
        header.config[1] != audioConfig_.config[1]) {
      ++dropped_;
      return;
    }
    const int64_t pts = unit.pts + index * AacFrameSamples * 90000 / header.sampleRate;
    const int64_t stamp = av_rescale_q(pts - origin_, Ts90k, base);
    const unsigned char* payload = unit.data.data() + at + header.headerBytes;
    const size_t size = header.frameBytes - header.headerBytes;
    at += header.frameBytes;
    // Audio from before the first key frame has no picture to go with.
    if (pts < origin_ || stamp <= lastAudioDts_) continue;
    const int64_t duration =
        av_rescale_q(AacFrameSamples, AVRational{1, header.sampleRate}, base);
    const int result = writer_->Write(1, payload, size, stamp, stamp, duration, true);
    if (result < 0) {
      ++dropped_;
      lastError_ = "the MP4 muxer refused an audio frame: " + Relay::ErrorText(result);
      continue;
    }
    lastAudioDts_ = stamp;
    partBytes_ += size;
  }
}

void HlsPackager::CutPart() {
  if (!writer_ || !partHasVideo_) return;
  std::vector<unsigned char> bytes;
  const int result = writer_->Cut(bytes);
  if (result < 0) lastError_ = "the MP4 muxer could not end a fragment: " + Relay::ErrorText(result);
  if (result >= 0 && !bytes.empty()) {
    window_->AddPart(std::make_shared<const std::vector<unsigned char>>(std::move(bytes)),
                     partSeconds_, partIndependent_, partStartsSegment_);
    partStartsSegment_ = false;
  }
  partSeconds_ = 0;
  partBytes_ = 0;
  partHasVideo_ = false;
  partIndependent_ = false;
}

}  // namespace Server
}  // namespace Halvex
