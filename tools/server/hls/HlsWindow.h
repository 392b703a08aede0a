// HlsWindow: one stream's published HLS media, the sliding window a
// playlist shows: the init sections, the last whole segments and the one
// being built, part by part.
//
// Every part is one immutable shared buffer; a segment is the list of its
// parts' buffers. A reader (an HTTP response) holds the buffers it sends
// and nothing else, so a slow client keeps at most the files it asked for
// and never holds up the window. What the window keeps is bounded: the
// newest `segments` whole segments plus the one being built, whose size
// the packager bounds (HlsPackager::MaxSegmentBytes).
//
// The window outlives its publisher: a new publisher of the same name
// continues it after a discontinuity, with the sequence numbers going on,
// so that players that follow the playlist go on playing.
//
// Thread-safety: every operation may be called from any thread. Callbacks
// given to WhenChanged run once, without the window's lock, on the thread
// that changed the window; they must not block.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_WINDOW_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_WINDOW_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HlsPlaylist.h"

namespace Halvex {
namespace Server {

using HlsBytes = std::shared_ptr<const std::vector<unsigned char>>;

class HlsWindow {
 public:
  // A stream's first segment may run this long before it is cut without a
  // key frame; later ones are cut at the target duration the first set.
  static constexpr double MaxFirstSegmentSeconds = 10.0;
  // Requests waiting for a change of one window; beyond, a blocking
  // request is answered at once.
  static constexpr size_t MaxWaiters = 8192;

  // `segments` whole segments are kept (at least 1).
  HlsWindow(size_t segments, double partTargetSeconds);
  HlsWindow(const HlsWindow&) = delete;
  HlsWindow& operator=(const HlsWindow&) = delete;

  const std::string& Epoch() const { return epoch_; }
  double PartTargetSeconds() const { return partTarget_; }

  // Producer side, from one packager at a time.
  // A new init section: the next segment begins a new generation, after a
  // discontinuity when segments came before. Also (re)opens an ended window.
  void BeginInit(HlsBytes init);
  // Appends a part. `startsSegment` closes the segment being built (if
  // any) and begins the next; a part that starts with a key frame is
  // `independent`.
  void AddPart(HlsBytes bytes, double seconds, bool independent,
               bool startsSegment);
  // How long the segment being built has run, and its bytes.
  double CurrentSegmentSeconds() const;
  size_t CurrentSegmentBytes() const;
  // The longest a segment may run before the packager cuts it anyway.
  double MaxSegmentSeconds() const;
  // The source ended: the segment being built is closed, the playlist ends.
  void End();

  // Reader side.
  // The current playlist, rendered once per change; null before the first
  // segment is complete (a player cannot be given a target duration yet).
  std::shared_ptr<const std::string> Playlist(uint64_t& version) const;
  HlsPosition Position() const;
  // Null (or empty) when the file is not, or no longer, in the window.
  HlsBytes Init(uint64_t generation) const;
  HlsBytes Part(uint64_t msn, uint64_t part) const;
  std::vector<HlsBytes> Segment(uint64_t msn) const;
  // Whether the part will be the next one made: the one a preload hint
  // names, worth waiting for.
  bool IsNextPart(uint64_t msn, uint64_t part) const;

  // Calls `callback` once at the next change (a part, an end). False when
  // too many wait already; the callback is then dropped.
  bool WhenChanged(std::function<void()> callback);

  // Whether the source ended (and not come back), and since when.
  bool EndedSince(std::chrono::steady_clock::time_point& since) const;

  // Total bytes of the parts held.
  size_t HeldBytes() const;

 private:
  struct PartEntry {
    HlsBytes bytes;
    HlsPartView view;
  };
  struct SegmentEntry {
    HlsSegmentView view;
    std::vector<HlsBytes> parts;
    size_t bytes = 0;
    double mediaStartMs = 0;  // within its generation
  };

  HlsPosition PositionLocked() const;
  void CloseCurrentLocked();
  void TrimLocked();
  void ChangedLocked(std::vector<std::function<void()>>& callbacks);

  const size_t keep_;
  const double partTarget_;
  const std::string epoch_;

  mutable std::mutex mutex_;
  std::deque<SegmentEntry> segments_;   // guarded
  std::map<uint64_t, HlsBytes> inits_;  // guarded
  uint64_t generation_ = 0;             // guarded
  bool haveInit_ = false;               // guarded
  bool pendingDiscontinuity_ = false;   // guarded
  // Numbers begin at 1: hls.js (1.6) takes a last segment numbered 0 for
  // none, and makes no blocking reload of such a playlist, so it stalls
  // for a target duration at the very start of a stream.
  uint64_t nextMsn_ = 1;                // guarded
  uint64_t discontinuitySequence_ = 0;  // guarded
  int targetSeconds_ = 0;               // guarded; 0: not yet
  // The media time of the current generation so far, and the wall clock
  // (ms since the epoch) its start corresponds to.
  double mediaMs_ = 0;                                   // guarded
  double baseMs_ = 0;                                    // guarded
  bool ended_ = false;                                   // guarded
  std::chrono::steady_clock::time_point endedAt_;        // guarded
  size_t heldBytes_ = 0;                                 // guarded
  uint64_t version_ = 0;                                 // guarded
  mutable uint64_t renderedVersion_ = 0;                 // guarded
  mutable std::shared_ptr<const std::string> rendered_;  // guarded
  std::vector<std::function<void()>> waiters_;           // guarded
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_WINDOW_H_
