// HlsHttp: what the server answers to a request under /live/NAME/ for HLS,
// decided without the HTTP layer: the status, the caching headers and the
// body (shared buffers of the window), or "hold the request and ask again"
// for a blocking playlist reload or a hinted part that is not made yet.
//
//   index.m3u8                    the playlist; with _HLS_msn (and
//                                 _HLS_part) a blocking reload
//   init-*.mp4, seg-*.m4s, part-*.m4s   the window's files (HlsPlaylist.h)
//
// Signed URLs: with a play secret every request presents the viewer's
// expires and token (HttpHls.cpp checks them); the playlist carries them on
// every URI it lists, so that a cache keeps one copy per file and per
// signature. Viewers given the same expires share every cache entry.
//
// Caching: files are immutable under their names (the epoch makes a name
// unique for good); a plain playlist lives a second; a blocking playlist
// may be kept for as long as the window it describes, since any later
// answer to the same URL would hold at least as much. Errors, and the
// playlist given when a wait ran out, are not stored.
//
// Thread-safety: plain functions; the window is safe from any thread.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_HTTP_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_HTTP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HlsWindow.h"

namespace Halvex {
namespace Server {

enum class HlsRequestKind {
  Playlist,          // index.m3u8 without a reload query
  BlockingPlaylist,  // index.m3u8?_HLS_msn=...
  Part,
  Segment,
  Init,
  Other,  // a name under /live/NAME/ that is none of these
  Count,
};

// The kind's label in /metrics.
const char* HlsRequestKindName(HlsRequestKind kind);

// Requests answered, by kind (every answer, errors included), for /metrics.
struct HlsCounters {
  std::atomic<uint64_t> requests[static_cast<int>(HlsRequestKind::Count)] = {};
};

struct HlsAnswer {
  int status = 200;
  const char* contentType = "text/plain; charset=utf-8";
  std::string cacheControl = "no-store";
  std::string etag;  // quoted, or empty
  // The body: `text` (a playlist or an error line), or the media buffers
  // in order.
  std::shared_ptr<const std::string> text;
  std::vector<HlsBytes> media;
  // Hold the request: ask again at the window's next change, or with
  // `timedOut` once `waitSeconds` have passed since it came.
  bool wait = false;
  double waitSeconds = 0;
};

// A signed play URL the request presented, already checked against the
// play secret: the playlist passes it on to every file it names, and no
// answer is kept by a cache past its expiry. Empty without a play secret.
struct HlsTicket {
  std::string query;      // "expires=E&token=T", needing no quoting
  std::string expires;    // as the URL gives it
  int64_t expiresAt = 0;  // the same, read (Unix seconds)
  int64_t now = 0;        // the Unix time of the request
};

HlsRequestKind ClassifyHlsRequest(std::string_view file,
                                  std::string_view query);

// The answer to GET /live/NAME/`file`?`query` against `window` (null: no
// such stream). `ifNoneMatch` is the request's If-None-Match, or empty.
HlsAnswer AnswerHls(const std::shared_ptr<HlsWindow>& window,
                    std::string_view file, std::string_view query,
                    std::string_view ifNoneMatch, bool timedOut,
                    const HlsTicket& ticket = HlsTicket());

// The counters in the Prometheus text format, every kind present.
std::string RenderHlsMetrics(const HlsCounters& counters);

// The body's size in bytes.
size_t HlsBodySize(const HlsAnswer& answer);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_HTTP_H_
