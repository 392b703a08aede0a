#include "IngestRun.h"

#include <algorithm>

#include "AnnexB.h"

#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// The muxed bytes of one access unit are kept between units; after a large
// one, their buffer is given back.
constexpr size_t KeptMuxBufferBytes = 1024 * 1024;
// How long a full intake waits without the worker serving the stream
// before the packet is dropped: the stream is stuck, not just slow.
constexpr auto QueueFullPatience = std::chrono::seconds(2);
// The room a pass hands back comes once the worker has served the rest of
// the stream's shard, a moment after the stream's own callback.
constexpr auto RoomAfterPass = std::chrono::milliseconds(1);

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          Clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Pushes one server packet, waiting while the stream's intake is full.
// False if the service stopped.
bool Ingest::Run::Push(StreamKind kind, const PacketMarks& marks) {
  MarkSplice(kind == VideoKind);
  if (block.capacity() > KeptMuxBufferBytes)
    std::vector<unsigned char>().swap(block);
  BuildServerPacketInto(block, kind, id, marks, ts.data(), ts.size());
  Stream* stream = reinterpret_cast<Stream*>(block.data());
  StreamHub& hub = *owner.hub_;
  uint64_t& before = servedBefore[kind == VideoKind ? 0 : 1];
  Progress progress{before, owner.context_.registry.Passes(), {}};
  for (;;) {
    const uint64_t served = hub.Served(kind);
    const int result = owner.context_.service.PushStream(stream);
    if (result == Ok) {
      before = served;
      hub.NotePushed(kind, marks.sequence);
      (kind == VideoKind ? videoSequence : audioSequence) += 1;
      return true;
    }
    if (result == NotRunning) return false;
    if (result != QueueFull || !AwaitRoom(kind, progress)) {
      owner.context_.counters.droppedPackets.fetch_add(1);
      Dropped(IngestDrop::IntakeFull);
      if (kind == VideoKind) videoBroken = true;
      return true;
    }
  }
}

bool Ingest::Run::AwaitRoom(StreamKind kind, Progress& progress) {
  if (owner.stopping_.load()) return false;
  StreamHub& hub = *owner.hub_;
  const Clock::time_point now = Clock::now();
  const uint64_t served = hub.Served(kind);
  const uint64_t passes = owner.context_.registry.Passes();
  // A pass of any stream is progress: the patience starts again.
  if (served != progress.served || passes != progress.passes ||
      progress.giveUp == Clock::time_point{}) {
    progress = Progress{served, passes, now + QueueFullPatience};
  }
  if (now >= progress.giveUp) return false;
  if (served != servedBefore[kind == VideoKind ? 0 : 1]) {
    // A pass took copies that went in before: its room is on its way, and
    // no further pass may come to say so.
    hub.AwaitServed(kind, served,
                    std::min(now + RoomAfterPass, progress.giveUp));
  } else {
    hub.AwaitServed(kind, served, progress.giveUp);
  }
  return !owner.stopping_.load();
}

// The stream's own count of what the ingest left out, by reason.
void Ingest::Run::Dropped(IngestDrop reason) {
  if (owner.hub_->Stats()) owner.hub_->Stats()->Drop(reason);
}

// The muxer may still hold the last short audio frame.
void Ingest::Run::FlushAudio() {
  if (!live || audioIndex < 0) return;
  ts.clear();
  if (muxer->Flush(ts) < 0 || ts.empty()) return;
  PacketMarks marks;
  marks.sequence = audioSequence;
  marks.pushedNanos = NowNanos();
  Push(AudioKind, marks);
}

// The filter is one packet in, one out; a packet it refuses is dropped
// like one the muxer refuses.
bool Ingest::Run::ToAnnexB(AVPacket* read) {
  // New extradata and the like come as side data, for the filter to see.
  if (annexBLength > 0 && read->side_data_elems == 0 && read->data) {
    if (annexBBytes.capacity() > KeptMuxBufferBytes)
      std::vector<unsigned char>().swap(annexBBytes);
    if (SimpleFrameToAnnexB(read->data, static_cast<size_t>(read->size),
                            annexBLength, AV_INPUT_BUFFER_PADDING_SIZE,
                            annexBBytes)) {
      av_buffer_unref(&read->buf);  // the frame lives on in annexBBytes
      read->data = annexBBytes.data();
      read->size =
          static_cast<int>(annexBBytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      return true;
    }
  }
  if (av_bsf_send_packet(annexB.get(), read) < 0 ||
      av_bsf_receive_packet(annexB.get(), read) < 0) {
    av_packet_unref(read);
    owner.context_.counters.droppedPackets.fetch_add(1);
    Dropped(IngestDrop::MuxerRefused);
    videoBroken = true;
    return false;
  }
  return true;
}

// An access unit above the limit: neither muxed nor pushed, and the video
// that follows it waits for the next key frame, which it needs.
void Ingest::Run::DropOversize(const AVPacket& read, bool video) {
  owner.context_.counters.droppedPackets.fetch_add(1);
  owner.context_.counters.oversizeFrames.fetch_add(1);
  if (video) videoBroken = true;
  if (loggedOversize) return;
  loggedOversize = true;
  Log("[" + owner.hub_->Name() + "] dropped " +
      (video ? "a video" : "an audio") + " access unit of " +
      std::to_string(read.size) + " bytes, above the " +
      std::to_string(owner.context_.maxFrameBytes) +
      " of --max-frame (further ones are only counted)");
}

// False for a packet to drop before it is filtered or muxed: one above
// the limit, one the demuxer marks corrupt, and video before the first key
// frame or after a loss, up to the next key frame.
bool Ingest::Run::Admit(const AVPacket& read, bool video, bool key) {
  if (static_cast<size_t>(read.size) > owner.context_.maxFrameBytes) {
    DropOversize(read, video);
    return false;
  }
  if (read.flags & AV_PKT_FLAG_CORRUPT) {
    if (video) videoBroken = true;
    owner.context_.counters.droppedPackets.fetch_add(1);
    Dropped(IngestDrop::Corrupt);
    return false;
  }
  if (!video) return true;
  if (key) {
    seenKeyFrame = true;
    videoBroken = false;
  }
  if (!seenKeyFrame || videoBroken) {
    Dropped(seenKeyFrame ? IngestDrop::AfterLoss : IngestDrop::BeforeKeyFrame);
    return false;
  }
  return true;
}

// 1 to go on, 0 at the end of the body, -1 when the service stopped.
int Ingest::Run::Step() {
  AVPacket* read = packet.get();
  const int result = av_read_frame(format.get(), read);
  if (result < 0) return 0;
  if (brokeOff) {
    av_packet_unref(read);
    Dropped(IngestDrop::CutOff);
    return 0;
  }
  const int index = read->stream_index;
  if (index != videoIndex && index != audioIndex) {
    av_packet_unref(read);
    return 1;
  }
  const bool video = index == videoIndex;
  const bool key = (read->flags & AV_PKT_FLAG_KEY) != 0;
  if (!Admit(*read, video, key)) {
    av_packet_unref(read);
    return 1;
  }
  if (video && annexB && !ToAnnexB(read)) return 1;
  const int output = video ? 0 : 1;
  av_packet_rescale_ts(read, format->streams[index]->time_base,
                       muxer->TimeBase(output));
  if (!ContinueTimeline(*read, video, key)) {
    av_packet_unref(read);
    return 1;
  }
  Continue(*read, output);
  PacketMarks marks;
  marks.keyFrame = video && key;
  marks.sequence = video ? videoSequence : audioSequence;
  if (read->dts != AV_NOPTS_VALUE) {
    marks.dts90k =
        av_rescale_q(read->dts, muxer->TimeBase(output), AVRational{1, 90000});
  }
  if (ts.capacity() > KeptMuxBufferBytes) std::vector<unsigned char>().swap(ts);
  ts.clear();
  const int64_t dts = read->dts;
  if (muxer->Mux(read, output, ts) < 0) {
    owner.context_.counters.droppedPackets.fetch_add(1);
    Dropped(IngestDrop::MuxerRefused);
    if (video) videoBroken = true;
    return 1;
  }
  if (dts != AV_NOPTS_VALUE) {
    if (video && lastDts[0] != AV_NOPTS_VALUE && dts > lastDts[0])
      videoStep = dts - lastDts[0];
    lastDts[output] = dts;
  }
  // A short audio frame the muxer holds: its bytes come with the next.
  if (ts.empty()) return 1;
  if (!live) GoLive();
  marks.pushedNanos = NowNanos();
  return Push(video ? VideoKind : AudioKind, marks) ? 1 : -1;
}

}  // namespace Server
}  // namespace Halvex
