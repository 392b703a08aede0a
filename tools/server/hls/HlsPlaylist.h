// HlsPlaylist: the media playlist of one stream's window, the names of its
// files, and the blocking-reload rules, as pure functions of the window's
// state.
//
// File names carry the window's epoch, a token drawn when the window is
// made, so that a cache in front never mixes up the files of two lives of
// a stream (a server restart begins the sequence numbers again):
//
//   init-EPOCH-GEN.mp4        the init section of generation GEN
//   seg-EPOCH-MSN.m4s         the whole segment MSN
//   part-EPOCH-MSN-PART.m4s   part PART (from 0) of segment MSN
//
// Thread-safety: plain functions and values.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_PLAYLIST_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_PLAYLIST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Halvex {
namespace Server {

// A part index beyond this is refused: no segment holds so many.
constexpr uint64_t MaxHlsPartsPerSegment = 512;
// The epoch token: lower-case hex, this long.
constexpr size_t HlsEpochLength = 8;

struct HlsPartView {
  double seconds = 0;
  bool independent = false;
};

struct HlsSegmentView {
  uint64_t msn = 0;
  uint32_t init = 0;           // the init generation it needs
  bool discontinuity = false;  // a new publisher or new parameters begin here
  bool complete = false;       // only the newest may be incomplete
  double seconds = 0;
  // When its first frame reached the server, in milliseconds since the
  // Unix epoch (0: unknown): players place the picture against the wall
  // clock with it, so that they can tell how far behind live they are.
  int64_t programTimeMs = 0;
  std::vector<HlsPartView> parts;
};

struct HlsPlaylistView {
  std::string epoch;
  int targetSeconds = 1;
  double partTargetSeconds = 0.2;
  uint64_t discontinuitySequence = 0;
  bool ended = false;
  std::vector<HlsSegmentView> segments;  // oldest first
};

std::string RenderPlaylist(const HlsPlaylistView& view);

// `playlist` with `query` (without '?', and needing no quoting) added to
// every URI it names: segments, and the URI attributes of its tags (init
// sections, parts, the preload hint), so that a player presents the query
// with every file it follows the playlist to.
std::string WithQueryOnUris(std::string_view playlist, std::string_view query);

// How far behind the live edge a low-latency player should stay.
double PartHoldBackSeconds(double partTargetSeconds);

// A file of the window named in a request.
struct HlsFile {
  enum class Kind { Init, Segment, Part } kind = Kind::Segment;
  std::string epoch;
  uint64_t msn = 0;  // or the init generation
  uint64_t part = 0;
};
std::string HlsFileName(const HlsFile& file);
// False for a name that is not one of the three forms, with numbers of at
// most 18 digits and no leading zeros.
bool ParseHlsFileName(std::string_view name, HlsFile& file);

// Where the window stands, for the blocking-reload rules.
struct HlsPosition {
  bool any = false;  // at least one segment is published
  uint64_t firstMsn = 0;
  uint64_t lastMsn = 0;    // the newest segment, complete or not
  uint64_t lastParts = 0;  // how many parts it has
  bool lastComplete = false;
  bool ended = false;
};

struct HlsReloadRequest {
  bool hasMsn = false;
  bool hasPart = false;
  uint64_t msn = 0;
  uint64_t part = 0;
};

// Reads _HLS_msn and _HLS_part from a query string (without '?'); other
// parameters are ignored. False for a malformed or repeated value.
bool ParseReloadQuery(std::string_view query, HlsReloadRequest& request);

enum class HlsReload {
  Now,         // answer with the current playlist
  Wait,        // hold the request until ReloadSatisfied or its time is up
  BadRequest,  // 400
};

// _HLS_part without _HLS_msn, an _HLS_msn more than two segments past the
// newest, or a part index no segment can have: 400. A request the window
// already satisfies, one for a segment that left the window, and any
// request to an ended stream: at once.
HlsReload DecideReload(const HlsPosition& position,
                       const HlsReloadRequest& request);
// Whether the window holds what the request waits for: part `part` of
// segment `msn` (or a later one), or the whole segment `msn` without a
// part.
bool ReloadSatisfied(const HlsPosition& position,
                     const HlsReloadRequest& request);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_PLAYLIST_H_
