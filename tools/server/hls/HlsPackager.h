// HlsPackager: makes one publisher's HLS media from the MPEG-TS flow its
// viewers get, into the stream's HlsWindow: a CMAF init section, then parts
// of about the part target, each one fragment, grouped into segments that
// begin at key frames.
//
// Where a part ends is decided as the next video frame arrives: before a
// key frame (which begins the next segment), or before the frame that
// would take the part past its target. Both tracks of a part cover the
// same time: the audio up to the cut goes in, the rest waits for the next
// part, so a segment holds the audio from its key frame on. Publishers send
// audio somewhat after the video of the same moment, so a cut waits for the
// audio to pass it, at most MaxAudioWaitSeconds of video; players map each part
// to the playlist's timeline by its earliest sample, and misaligned tracks
// would move it.
//
// A segment that runs past HlsWindow::MaxSegmentSeconds or MaxSegmentBytes
// without a key frame is cut anyway at a part boundary, so that the window
// stays bounded whatever the publisher's key-frame interval; such a
// segment does not begin independent.
//
// New parameter sets at a key frame begin a new init section (and a
// discontinuity), so a publisher that changes its resolution goes on; so
// does a new source in the flow (a publisher that came back within the
// reconnect grace), whatever its parameters.
// Nothing is packaged before the first key frame that carries parameter
// sets. Where the stream has audio, the first audio frame is awaited too
// (at most MaxWaitingUnits units) so the init section describes both.
//
// Thread-safety: one thread at a time (the stream's HlsFeed thread), never
// the service's worker.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_PACKAGER_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_PACKAGER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "CmafWriter.h"
#include "HlsMedia.h"
#include "HlsTsReader.h"
#include "HlsWindow.h"

namespace Halvex {
namespace Server {

class HlsPackager {
 public:
  static constexpr size_t MaxSegmentBytes = 16 * 1024 * 1024;
  static constexpr size_t MaxWaitingUnits = 256;
  static constexpr double MaxAudioWaitSeconds = 1.0;

  // `width` and `height` describe the video in the init section; the
  // decoder reads the parameter sets either way.
  HlsPackager(std::shared_ptr<HlsWindow> window, int width, int height);

  void Feed(const unsigned char* data, size_t size);
  // The flow ended: what is held is cut as a last part, the window ends.
  void Finish();

  // Units dropped (damaged, refused by the muxer, or unusable before the
  // first key frame), and the last muxer error, for the logs.
  uint64_t DroppedUnits() const { return dropped_ + reader_.DroppedUnits(); }
  const std::string& LastError() const { return lastError_; }

 private:
  struct Frame {
    HlsUnit unit;
    bool key = false;
    int64_t duration = 0;
  };
  // What waits to go into the writer, in order: video frames, and the cuts
  // between them.
  struct Step {
    bool cut = false;
    Frame frame;          // !cut
    int64_t cutTime = 0;  // cut: audio before this decoding time (90 kHz)
    bool startsSegment = false;
  };
  struct AudioFrame {
    int64_t pts = 0;
    std::vector<unsigned char> payload;
  };

  void OnUnit(HlsUnit&& unit);
  bool OpenWriter(const std::vector<unsigned char>& parameterSets);
  void Replay();
  void OnVideo(Frame&& frame);
  // At a key frame: a new writer where its parameter sets are new; false
  // when none could be opened (the frame is dropped).
  bool FollowParameters(const Frame& frame);
  // Queues a cut before `frame` where the part being decided is full, or
  // a segment must begin.
  void DecideCut(const Frame& frame);
  void OnAudio(const HlsUnit& unit);
  // Writes what may be written: frames, and cuts whose audio has come.
  void Drain(bool flushing);
  void WriteVideo(const Frame& frame);
  void WriteAudioBefore(int64_t time);
  void CutPart(bool startsSegment);
  // Writes everything queued and the last part (the writer changes or the
  // flow ends).
  void FlushAll();
  // Ends this source's media; the next key frame opens a writer anew.
  void Restart();
  int64_t Unwrap(int64_t timestamp);

  std::shared_ptr<HlsWindow> window_;
  const int width_, height_;
  HlsTsReader reader_;
  std::unique_ptr<CmafWriter> writer_;
  std::vector<unsigned char> videoConfig_;
  bool haveAudioConfig_ = false;
  AdtsHeader audioConfig_;
  std::deque<HlsUnit> waiting_;
  bool waitingForAudio_ = false;

  bool haveHeld_ = false;
  Frame held_;  // the newest frame: its duration is not known
  std::deque<Step> steps_;
  std::deque<AudioFrame> audio_;
  int64_t lastDuration_ = 3000;  // 30 frames a second until known
  int64_t origin_ = 0;           // the first key frame's decoding time
  int64_t audioFloor_ = 0;       // audio before this has no picture
  int64_t newestAudio_ = INT64_MIN;
  int64_t lastAudioStamp_ = INT64_MIN;

  // The part being decided (its frames assigned as they arrive) and the
  // part being written.
  double assignedSeconds_ = 0;
  size_t assignedBytes_ = 0;
  double partSeconds_ = 0;
  bool partHasVideo_ = false;
  bool partIndependent_ = false;
  // Whether the part being written begins a segment: a cut decides it for
  // the part after it.
  bool pendingSegment_ = true;

  int64_t lastRaw_ = -1;
  int64_t wrapOffset_ = 0;
  uint64_t dropped_ = 0;
  std::string lastError_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_PACKAGER_H_
