// HlsPackager: makes one publisher's HLS media from the MPEG-TS flow its
// viewers get, into the stream's HlsWindow: a CMAF init section, then parts
// of about the part target, each one fragment, grouped into segments that
// begin at key frames, with the audio from the key frame on in each.
//
// A part is cut when the next video frame arrives: at a key frame (which
// then begins the next segment), or when that frame would take the part
// past its target. A segment that runs past HlsWindow::MaxSegmentSeconds or
// MaxSegmentBytes without a key frame is cut anyway at a part boundary, so
// that the window stays bounded whatever the publisher's key-frame
// interval; such a segment does not begin independent.
//
// New parameter sets at a key frame begin a new init section (and a
// discontinuity), so a publisher that changes its resolution goes on.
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
  };

  void OnUnit(HlsUnit&& unit);
  bool OpenWriter(const std::vector<unsigned char>& parameterSets);
  void Replay();
  void OnVideo(Frame&& frame);
  void OnAudio(const HlsUnit& unit);
  void WriteHeldVideo(int64_t duration);
  void CutPart();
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
  Frame held_;
  int64_t lastDuration_ = 3000;  // 30 frames a second until known
  int64_t origin_ = 0;
  int64_t lastAudioDts_ = INT64_MIN;

  // The part being built.
  double partSeconds_ = 0;
  size_t partBytes_ = 0;
  bool partHasVideo_ = false;
  bool partIndependent_ = false;
  bool partStartsSegment_ = true;

  int64_t lastRaw_ = -1;
  int64_t wrapOffset_ = 0;
  uint64_t dropped_ = 0;
  std::string lastError_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_PACKAGER_H_
