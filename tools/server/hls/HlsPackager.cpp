#include "HlsPackager.h"

#include <limits>
#include <utility>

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

HlsPackager::HlsPackager(std::shared_ptr<HlsWindow> window, int width,
                         int height)
    : window_(std::move(window)), width_(width), height_(height) {}

void HlsPackager::Feed(const unsigned char* data, size_t size) {
  reader_.Feed(data, size, [this](HlsUnit&& unit) { OnUnit(std::move(unit)); });
}

void HlsPackager::Finish() {
  reader_.Flush([this](HlsUnit&& unit) { OnUnit(std::move(unit)); });
  FlushAll();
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
  // A publisher that came back: its media goes on after a new init
  // section, so that the playlist marks the discontinuity, and the
  // timeline starts again (and the program time with it) at its first key
  // frame.
  if (unit.video && unit.discontinuity && writer_) Restart();
  const int64_t pts = Unwrap(unit.pts);
  unit.dts = unit.dts < 0 ? pts : pts - (unit.pts - unit.dts);
  unit.pts = pts;
  if (writer_) {
    if (unit.video) {
      const bool key =
          IsKeyFrame(reader_.VideoCodec(), unit.data.data(), unit.data.size());
      OnVideo(Frame{std::move(unit), key, 0});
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
    if (!haveAudioConfig_ &&
        ParseAdts(unit.data.data(), unit.data.size(), header)) {
      audioConfig_ = header;
      haveAudioConfig_ = true;
    }
    waiting_.push_back(std::move(unit));
  }
  const bool ready = !waitingForAudio_ || haveAudioConfig_ ||
                     waiting_.size() >= MaxWaitingUnits;
  if (!ready) return;
  const HlsUnit& first = waiting_.front();
  if (!OpenWriter(ParameterSets(reader_.VideoCodec(), first.data.data(),
                                first.data.size()))) {
    waiting_.clear();
    return;
  }
  origin_ = first.dts;
  audioFloor_ = first.dts;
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
  window_->BeginInit(
      std::make_shared<const std::vector<unsigned char>>(writer_->Init()));
  lastAudioStamp_ = INT64_MIN;
  return true;
}

void HlsPackager::Replay() {
  std::deque<HlsUnit> waiting;
  waiting.swap(waiting_);
  for (HlsUnit& unit : waiting) {
    if (unit.video) {
      const bool key =
          IsKeyFrame(reader_.VideoCodec(), unit.data.data(), unit.data.size());
      OnVideo(Frame{std::move(unit), key, 0});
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
  if (frame.key && !FollowParameters(frame)) return;
  if (haveHeld_) {
    held_.duration = frame.unit.dts - held_.unit.dts;
    lastDuration_ = held_.duration;
    assignedSeconds_ += static_cast<double>(held_.duration) / 90000.0;
    assignedBytes_ += held_.unit.data.size();
    Step step;
    step.frame = std::move(held_);
    steps_.push_back(std::move(step));
    haveHeld_ = false;
  }
  if (assignedSeconds_ > 0) DecideCut(frame);
  held_ = std::move(frame);
  haveHeld_ = true;
  Drain(false);
}

bool HlsPackager::FollowParameters(const Frame& frame) {
  std::vector<unsigned char> sets = ParameterSets(
      reader_.VideoCodec(), frame.unit.data.data(), frame.unit.data.size());
  if (sets.empty() || sets == videoConfig_) return true;
  // New parameters: this writer's last part, then a new init section and a
  // timeline of its own from this key frame.
  if (haveHeld_) {
    held_.duration = frame.unit.dts - held_.unit.dts;
    lastDuration_ = held_.duration;
  }
  FlushAll();
  if (!OpenWriter(sets)) {
    writer_.reset();
    return false;
  }
  origin_ = frame.unit.dts;
  audioFloor_ = frame.unit.dts;
  audio_.clear();
  return true;
}

void HlsPackager::DecideCut(const Frame& frame) {
  const double next = static_cast<double>(lastDuration_) / 90000.0;
  const bool forced =
      !frame.key &&
      (window_->CurrentSegmentSeconds() + assignedSeconds_ + next >
           window_->MaxSegmentSeconds() ||
       window_->CurrentSegmentBytes() + assignedBytes_ +
               frame.unit.data.size() >
           MaxSegmentBytes);
  if (!frame.key && !forced &&
      assignedSeconds_ + next <=
          window_->PartTargetSeconds() + PartLeewaySeconds) {
    return;
  }
  Step cut;
  cut.cut = true;
  // Parts are cut on the decoding timeline, audio and video alike: the
  // muxer starts both tracks at zero, so both begin at the key frame's
  // decoding time, and every part's earliest sample sits the same distance
  // from its place in the playlist.
  cut.cutTime = frame.unit.dts;
  cut.startsSegment = frame.key || forced;
  assignedSeconds_ = 0;
  if (cut.startsSegment) assignedBytes_ = 0;
  steps_.push_back(std::move(cut));
}

void HlsPackager::OnAudio(const HlsUnit& unit) {
  if (!writer_ || !writer_->HasAudio()) return;
  size_t at = 0;
  for (int64_t index = 0; at < unit.data.size(); ++index) {
    AdtsHeader header;
    if (!ParseAdts(unit.data.data() + at, unit.data.size() - at, header) ||
        header.config[0] != audioConfig_.config[0] ||
        header.config[1] != audioConfig_.config[1]) {
      ++dropped_;
      return;
    }
    const int64_t pts =
        unit.pts + index * AacFrameSamples * 90000 / header.sampleRate;
    const unsigned char* payload = unit.data.data() + at + header.headerBytes;
    const size_t size = header.frameBytes - header.headerBytes;
    at += header.frameBytes;
    // Audio from before the first key frame has no picture to go with.
    if (pts < audioFloor_ || pts <= newestAudio_) continue;
    newestAudio_ = pts;
    audio_.push_back(
        AudioFrame{pts, std::vector<unsigned char>(payload, payload + size)});
  }
  Drain(false);
}

void HlsPackager::Drain(bool flushing) {
  while (!steps_.empty() && writer_) {
    Step& step = steps_.front();
    if (!step.cut) {
      WriteVideo(step.frame);
      steps_.pop_front();
      continue;
    }
    // A cut waits until the audio has passed it, unless there is no audio
    // or the video has run too far ahead of it.
    const bool audioPassed =
        !writer_->HasAudio() ||
        (newestAudio_ != INT64_MIN && newestAudio_ >= step.cutTime);
    const bool waitedEnough =
        haveHeld_ &&
        static_cast<double>(held_.unit.dts - step.cutTime) / 90000.0 >
            MaxAudioWaitSeconds;
    if (!flushing && !audioPassed && !waitedEnough) return;
    WriteAudioBefore(step.cutTime);
    CutPart(step.startsSegment);
    steps_.pop_front();
  }
}

void HlsPackager::WriteVideo(const Frame& frame) {
  if (!writer_) return;
  const AVRational base = writer_->TimeBase(0);
  const HlsUnit& unit = frame.unit;
  const int result =
      writer_->Write(0, unit.data.data(), unit.data.size(),
                     av_rescale_q(unit.dts - origin_, Ts90k, base),
                     av_rescale_q(unit.pts - origin_, Ts90k, base),
                     av_rescale_q(frame.duration, Ts90k, base), frame.key);
  if (result < 0) {
    ++dropped_;
    lastError_ =
        "the MP4 muxer refused a video frame: " + Relay::ErrorText(result);
    return;
  }
  if (!partHasVideo_) partIndependent_ = frame.key;
  partHasVideo_ = true;
  partSeconds_ += static_cast<double>(frame.duration) / 90000.0;
}

void HlsPackager::WriteAudioBefore(int64_t time) {
  if (!writer_ || !writer_->HasAudio()) {
    audio_.clear();
    return;
  }
  const AVRational base = writer_->TimeBase(1);
  const int64_t duration = av_rescale_q(
      AacFrameSamples, AVRational{1, audioConfig_.sampleRate}, base);
  while (!audio_.empty() && audio_.front().pts < time) {
    const AudioFrame& frame = audio_.front();
    const int64_t stamp = av_rescale_q(frame.pts - origin_, Ts90k, base);
    if (stamp > lastAudioStamp_) {
      const int result =
          writer_->Write(1, frame.payload.data(), frame.payload.size(), stamp,
                         stamp, duration, true);
      if (result < 0) {
        ++dropped_;
        lastError_ =
            "the MP4 muxer refused an audio frame: " + Relay::ErrorText(result);
      } else {
        lastAudioStamp_ = stamp;
      }
    }
    audio_.pop_front();
  }
}

void HlsPackager::CutPart(bool startsSegment) {
  if (!writer_ || !partHasVideo_) return;
  std::vector<unsigned char> bytes;
  const int result = writer_->Cut(bytes);
  if (result < 0)
    lastError_ =
        "the MP4 muxer could not end a fragment: " + Relay::ErrorText(result);
  if (result >= 0 && !bytes.empty()) {
    window_->AddPart(
        std::make_shared<const std::vector<unsigned char>>(std::move(bytes)),
        partSeconds_, partIndependent_, pendingSegment_);
  }
  pendingSegment_ = startsSegment;
  partSeconds_ = 0;
  partHasVideo_ = false;
  partIndependent_ = false;
}

void HlsPackager::Restart() {
  FlushAll();
  writer_.reset();
  videoConfig_.clear();
  haveAudioConfig_ = false;
  waiting_.clear();
  audio_.clear();
}

void HlsPackager::FlushAll() {
  if (!writer_) return;
  if (haveHeld_) {
    if (held_.duration <= 0) held_.duration = lastDuration_;
    Step step;
    step.frame = std::move(held_);
    steps_.push_back(std::move(step));
    haveHeld_ = false;
  }
  Step last;
  last.cut = true;
  last.cutTime = std::numeric_limits<int64_t>::max();
  last.startsSegment = true;
  steps_.push_back(std::move(last));
  Drain(true);
  assignedSeconds_ = 0;
  assignedBytes_ = 0;
  newestAudio_ = INT64_MIN;
}

}  // namespace Server
}  // namespace Halvex
