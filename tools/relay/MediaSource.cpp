/*
 * Reads a container through libavformat and hands out one packet per call, with the video turned
 * into Annex B where the codec needs it. Open does the setup in a fixed order: open the input,
 * probe it, choose the streams, then start the filter on the chosen video. After that each Next
 * call runs ReadNext, which empties the filter before it demuxes anything new into read_, the one
 * scratch packet. FFmpeg's logged errors count as damage too, so they are collected after each
 * read.
 */
#include "MediaSource.h"

#include <cstring>

namespace Halvex {
namespace Relay {
namespace {

// Null means the codec's packets go out as they are demuxed; SetUpFilter takes it as success and
// leaves filter_ empty.
const char* AnnexBFilterFor(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264: return "h264_mp4toannexb";
    case AV_CODEC_ID_HEVC: return "hevc_mp4toannexb";
    default: return nullptr;
  }
}

// FFmpeg's own complaint, when it made one, says more than our guess.
std::string Damaged(const std::string& what) {
  const std::string logged = TakeLoggedError();
  return "the input is damaged or truncated (" +
         (logged.empty() ? what : logged) + ")";
}

}  // namespace

// Also runs for a source that Open gives up halfway: format_ is then null or open, and
// avformat_close_input accepts both.
MediaSource::~MediaSource() { avformat_close_input(&format_); }

std::unique_ptr<MediaSource> MediaSource::Open(const std::string& url,
                                               std::string& error) {
  std::unique_ptr<MediaSource> source(new MediaSource);
  source->fromPipe_ = url == "-";
  const std::string path = url == "-" ? "pipe:0" : url;
  int result =
      avformat_open_input(&source->format_, path.c_str(), nullptr, nullptr);
  if (result < 0) {
    const std::string logged = TakeLoggedError();
    error = "cannot read '" + url + "' as media: " + ErrorText(result) +
            (logged.empty() ? "" : " (" + logged + ")");
    return nullptr;
  }
  // Formats such as MPEG-TS have no full header, so this reads ahead to learn the codec
  // parameters. The packets it reads are buffered, and av_read_frame still returns them.
  result = avformat_find_stream_info(source->format_, nullptr);
  if (result < 0) {
    error = "cannot read the streams of '" + url + "': " + ErrorText(result);
    return nullptr;
  }
  source->read_.reset(av_packet_alloc());
  if (!source->read_) {
    error = "out of memory";
    return nullptr;
  }
  // Choose goes first because SetUpFilter works on the parameters and time base it stores in
  // video_.
  if (!source->Choose(error) || !source->SetUpFilter(error)) return nullptr;
  // Probing may log complaints about a stream the relay does not carry;
  // only what goes wrong from here on counts as damage.
  TakeLoggedError();
  return source;
}

bool MediaSource::Choose(std::string& error) {
  // With no decoder asked for, a stream counts even if this FFmpeg build cannot decode it. A
  // negative result means there is no video.
  int video =
      av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // A cover picture is one still image, not a stream to relay.
  auto isCover = [this](int index) {
    return (format_->streams[index]->disposition &
            AV_DISPOSITION_ATTACHED_PIC) != 0;
  };
  if (video >= 0 && isCover(video)) {
    video = -1;
    // Falls back to the first video stream that is no cover, in index order: with audio at 0, a
    // cover at 1 and a film at 2, it picks 2.
    for (unsigned int i = 0; i < format_->nb_streams && video < 0; ++i) {
      const int index = static_cast<int>(i);
      if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !isCover(index)) {
        video = index;
      }
    }
  }
  if (video < 0) {
    error = "the input has no video stream";
    return false;
  }
  // Naming the video as the related stream prefers audio of the same program, which matters when a
  // transport stream holds several. Without audio the result is negative, the loop below skips it,
  // and audio_.inputIndex stays -1, which Audio() reports as null.
  const int audio =
      av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  for (int index : {video, audio}) {
    if (index < 0) continue;
    AVStream* stream = format_->streams[index];
    SourceStream& chosen = index == video ? video_ : audio_;
    chosen.inputIndex = index;
    chosen.type = stream->codecpar->codec_type;
    chosen.timeBase = stream->time_base;
    // A copy of its own, because SetUpFilter later overwrites the video's parameters with the
    // filter's output while the demuxer goes on using codecpar.
    chosen.parameters.reset(avcodec_parameters_alloc());
    if (!chosen.parameters || avcodec_parameters_copy(chosen.parameters.get(),
                                                      stream->codecpar) < 0) {
      error = "out of memory";
      return false;
    }
  }
  // Lets the demuxer skip work on streams nobody wants. ReadNext still drops any such packet that
  // arrives.
  for (unsigned int i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != video && static_cast<int>(i) != audio) {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  return true;
}

bool MediaSource::SetUpFilter(std::string& error) {
  const char* name = AnnexBFilterFor(video_.parameters->codec_id);
  if (name == nullptr) return true;
  const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
  AVBSFContext* context = nullptr;
  if (kind == nullptr || av_bsf_alloc(kind, &context) < 0) {
    error = std::string("FFmpeg lacks the ") + name + " filter";
    return false;
  }
  // From here filter_ owns the context, so the early returns below free it.
  filter_.reset(context);
  if (avcodec_parameters_copy(context->par_in, video_.parameters.get()) < 0) {
    error = "out of memory";
    return false;
  }
  // The input parameters and time base must be in place before av_bsf_init, which derives par_out
  // and time_base_out from them.
  context->time_base_in = video_.timeBase;
  const int result = av_bsf_init(context);
  if (result < 0) {
    error = std::string("cannot start the ") + name +
            " filter: " + ErrorText(result);
    return false;
  }
  // From now on video_ describes the filtered packets, which is what the writer must be told and
  // what Drain stamps on each packet.
  video_.timeBase = context->time_base_out;
  if (avcodec_parameters_copy(video_.parameters.get(), context->par_out) < 0) {
    error = "out of memory";
    return false;
  }
  return true;
}

bool MediaSource::EndsInsideTransportPacket() const {
  // A transport stream has no index that would show a missing tail, and a
  // cut inside a video PES leaves a demuxable file; a file that is not a
  // whole number of packets long (188 bytes, or 192 and 204 with a time
  // code or a checksum) was cut off, though.
  if (std::strcmp(format_->iformat->name, "mpegts") != 0) return false;
  if (format_->pb == nullptr ||
      !(format_->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
    return false;
  }
  // Example: 1880 bytes are ten packets of 188 and pass; 1900 bytes leave 20, 172 and 64 over for
  // the three sizes, so the file counts as cut. Fitting one size is enough to pass.
  const int64_t size = avio_size(format_->pb);
  if (size <= 0) return false;
  return size % 188 != 0 && size % 192 != 0 && size % 204 != 0;
}

void MediaSource::DropAudio() {
  // Without this return, -1 would index the stream array. Once the index is -1, ReadNext matches
  // no packet to audio and drops those still buffered.
  if (audio_.inputIndex < 0) return;
  format_->streams[audio_.inputIndex]->discard = AVDISCARD_ALL;
  audio_.inputIndex = -1;
}

double MediaSource::StartSeconds() const {
  // start_time counts in AV_TIME_BASE units, microseconds: 1400000 gives 1.4 s. An unknown start
  // counts as 0.
  if (format_->start_time == AV_NOPTS_VALUE) return 0.0;
  return static_cast<double>(format_->start_time) / AV_TIME_BASE;
}

int MediaSource::Drain(AVPacket* packet, std::string& error) {
  if (!filter_) return 0;
  const int result = av_bsf_receive_packet(filter_.get(), packet);
  // EAGAIN means the filter wants more input, EOF that it is flushed. Both come back as 0, and
  // ReadNext tells them apart by ended_.
  if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
  if (result < 0) {
    error = Damaged("the video filter refused a packet: " + ErrorText(result));
    return -1;
  }
  packet->stream_index = video_.inputIndex;
  packet->time_base = video_.timeBase;
  return 1;
}

int MediaSource::Next(AVPacket* packet, std::string& error) {
  const int result = ReadNext(packet, error);
  // The MP4 demuxer's name is a comma-separated list of formats, hence a substring search rather
  // than a comparison.
  if (result < 0 && fromPipe_ &&
      std::strstr(format_->iformat->name, "mp4") != nullptr) {
    // The usual cause: the index sits at the end, out of reach of a reader
    // that cannot seek.
    error +=
        "; an MP4 on standard input needs its index first "
        "(ffmpeg -movflags +faststart)";
  }
  return result;
}

int MediaSource::ReadNext(AVPacket* packet, std::string& error) {
  for (;;) {
    // Draining comes first because one packet sent may give several or none. After the end of
    // input it also delivers what the flush released, and only then does ended_ turn into a 0,
    // which later calls repeat.
    const int drained = Drain(packet, error);
    if (drained != 0) return drained;
    if (ended_) return 0;

    const int result = av_read_frame(format_, read_.get());
    // End of file is let through here so that the log check below also covers complaints made
    // while reaching it.
    if (result < 0 && result != AVERROR_EOF) {
      error = Damaged(ErrorText(result));
      return -1;
    }
    // Damage a demuxer only logs (a partial last sample, a broken header)
    // still makes the input unusable for an exact relay.
    const std::string logged = TakeLoggedError();
    if (!logged.empty()) {
      error = Damaged(logged);
      av_packet_unref(read_.get());
      return -1;
    }
    if (result == AVERROR_EOF) {
      ended_ = true;
      if (EndsInsideTransportPacket()) {
        error = Damaged("it ends inside an MPEG-TS packet");
        return -1;
      }
      // A null packet tells the filter that no more input follows; the next turn of the loop
      // collects what it still holds.
      if (filter_) av_bsf_send_packet(filter_.get(), nullptr);
      continue;
    }
    if (read_->flags & AV_PKT_FLAG_CORRUPT) {
      error = Damaged("a packet of stream " +
                      std::to_string(read_->stream_index) + " is corrupt");
      av_packet_unref(read_.get());
      return -1;
    }
    const int index = read_->stream_index;
    if (index == video_.inputIndex && filter_) {
      // The drain above came back empty, so the filter can take a packet. On success it takes over
      // the contents; the unref matters when it refuses, since the data then stays in read_.
      const int sent = av_bsf_send_packet(filter_.get(), read_.get());
      av_packet_unref(read_.get());
      if (sent < 0) {
        error =
            Damaged("the video filter refused a packet: " + ErrorText(sent));
        return -1;
      }
      continue;
    }
    if (index == video_.inputIndex || index == audio_.inputIndex) {
      // Moves the payload without copying and leaves read_ blank for the next read. The target is
      // overwritten without being released, so the caller must unref its packet between calls, as
      // PushAll does.
      av_packet_move_ref(packet, read_.get());
      packet->time_base = format_->streams[index]->time_base;
      return 1;
    }
    av_packet_unref(read_.get());
  }
}

}  // namespace Relay
}  // namespace Halvex
