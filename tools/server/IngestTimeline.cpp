#include "IngestRun.h"

#include <algorithm>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

// What a continuing source says before its first bytes: for the first
// key frame, the tables (each PID marked), then every PID's first packet
// marked as a discontinuity.
void Ingest::Run::MarkSplice(bool video) {
  if (!continuing) return;
  marked.clear();
  if (video && !continued) {
    continued = true;
    splicer.Mark(*owner.hub_->Header(), marked);
    Log("[" + owner.hub_->Name() +
        "] the publisher is back: the stream goes on");
  }
  splicer.Mark(ts, marked);
  ts.swap(marked);
}

// A continuing source's timeline starts right after the one it
// continues: a shift found at its first key frame, for both kinds.
// False for a packet to drop: any before that key frame, and audio that
// would not come after what the viewers already have.
bool Ingest::Run::ContinueTimeline(AVPacket& read, bool video, bool key) {
  if (!continuing) return true;
  if (!continued && !(video && key)) return false;
  if (read.dts == AV_NOPTS_VALUE) return continued;
  const AVRational base = muxer->TimeBase(video ? 0 : 1);
  if (!continued) {
    const int64_t last = std::max(from.lastVideoDts90k, from.lastAudioDts90k);
    if (last != UnknownTime) {
      // One frame after the last (a frame of 25/s if unknown), in the
      // muxer's time base.
      const int64_t step = from.videoStep90k > 0 ? from.videoStep90k : 3600;
      const int64_t next =
          av_rescale_q(last + step, AVRational{1, 90000}, base);
      shift[0] = shift[1] = next - read.dts;
      lastDts[0] =
          av_rescale_q(from.lastVideoDts90k, AVRational{1, 90000}, base);
      if (from.lastAudioDts90k != UnknownTime) {
        lastDts[1] = av_rescale_q(from.lastAudioDts90k, AVRational{1, 90000},
                                  muxer->TimeBase(1));
      }
    }
    return true;
  }
  if (!video && lastDts[1] != AV_NOPTS_VALUE &&
      read.dts + shift[1] <= lastDts[1]) {
    return false;
  }
  return true;
}

// Where a successor would go on from.
StreamHub::Continuation Ingest::Run::Where() const {
  StreamHub::Continuation where;
  where.id = id;
  where.videoSequence = videoSequence;
  where.audioSequence = audioSequence;
  if (lastDts[0] != AV_NOPTS_VALUE) {
    where.lastVideoDts90k =
        av_rescale_q(lastDts[0], muxer->TimeBase(0), AVRational{1, 90000});
  }
  if (audioIndex >= 0 && lastDts[1] != AV_NOPTS_VALUE) {
    where.lastAudioDts90k =
        av_rescale_q(lastDts[1], muxer->TimeBase(1), AVRational{1, 90000});
  }
  where.videoStep90k =
      av_rescale_q(videoStep, muxer->TimeBase(0), AVRational{1, 90000});
  where.header = owner.hub_->Header();
  return where;
}

// A timestamp far behind the last one of its output stream: from now on
// the stream's timestamps are shifted so that its timeline continues
// right after the last, and viewers play on. Small steps back are left
// to the muxer, which refuses them.
void Ingest::Run::Continue(AVPacket& read, int output) {
  if (read.dts == AV_NOPTS_VALUE) return;
  read.dts += shift[output];
  if (read.pts != AV_NOPTS_VALUE) read.pts += shift[output];
  if (lastDts[output] == AV_NOPTS_VALUE) return;
  const AVRational base = muxer->TimeBase(output);
  const int64_t limit =
      av_rescale_q(JumpBackMicroseconds, AVRational{1, 1000000}, base);
  const int64_t back = lastDts[output] - read.dts;
  if (back <= limit) return;
  const int64_t step = read.duration > 0 ? read.duration : 1;
  const int64_t more = back + step;
  shift[output] += more;
  read.dts += more;
  if (read.pts != AV_NOPTS_VALUE) read.pts += more;
  Log("[" + owner.hub_->Name() + "] " + (output == 0 ? "video" : "audio") +
      " timestamps jumped back " +
      std::to_string(av_rescale_q(back, base, AVRational{1, 1000})) +
      " ms: taken as a discontinuity, the stream goes on");
}

}  // namespace Server
}  // namespace Halvex
