// Routes: what a request target asks for, decided from its bytes alone.
//
// Only these targets exist; a query string is ignored but for the
// snapshot's width and the credentials (QueryValue), and nothing in a
// target ever names a file: stream names are checked against a fixed
// alphabet and assets are looked up in the list built into the program.
//
//   /live/NAME.ts   a live stream (GET plays, POST or PUT publishes)
//   /live/NAME.jpg  a JPEG of its latest key frame, ?w=WIDTH
//   /live/NAME/FILE its HLS playlist (index.m3u8) and media (HlsHttp.h)
//   /api/streams    the live streams as JSON
//   /api/streams/NAME          one stream (GET), its publisher (DELETE)
//   /api/streams/NAME/viewers  its viewers (DELETE)
//   /metrics        counters in the Prometheus text format
//   /               the page that lists the live streams
//   /watch/NAME     the player page for NAME (also for a bad NAME: the
//                   page says what is wrong with it; the name is then empty)
//   /assets/FILE    a file built into the program
//   /favicon.ico    the asset of that name
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_ROUTES_H_
#define HALVEX_TOOLS_SERVER_ROUTES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Halvex {
namespace Server {

constexpr size_t MaxStreamNameLength = 64;

// 1 to 64 characters of [A-Za-z0-9_-].
bool IsValidStreamName(std::string_view name);

enum class Route {
  LiveStream,
  Snapshot,
  Hls,  // /live/NAME/FILE, FILE one path segment (HlsFileOf)
  StreamsApi,
  StreamApi,
  StreamViewersApi,
  Metrics,
  Index,
  Watch,
  Asset,
  BadName,   // a target whose name (or snapshot width) breaks the rules: 400
  NotFound,  // anything else: 404
};

struct Target {
  Route route = Route::NotFound;
  std::string name;  // the stream name, or the asset's file name
  int width = 0;     // a snapshot's ?w=, 0 without one
};

// The most digits a snapshot's width may have.
constexpr size_t MaxWidthDigits = 5;

Target ParseTarget(std::string_view target);

// The first value of `parameter` in the target's query, percent-decoded
// ('+' stays '+'); empty without one, or when its escapes are broken or
// it is longer than MaxQueryValueBytes.
constexpr size_t MaxQueryValueBytes = 1024;
// 0 to 15 for a hex digit of either case, -1 for anything else.
int HexDigitValue(char c);
std::string QueryValue(std::string_view target, std::string_view parameter);

// The origin form (/PATH?QUERY) of a request target: an absolute-form one
// (http://HOST/PATH, as a client talking to a proxy sends) without its
// scheme and authority, "/" if it has no path; any other target as it is.
std::string_view OriginForm(std::string_view target);

// The FILE of a target ParseTarget routes to Route::Hls, without its query.
std::string_view HlsFileOf(std::string_view target);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_ROUTES_H_
