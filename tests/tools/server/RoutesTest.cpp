/*
 * Checks how a request target is turned into a route, a stream name and a snapshot width, and how
 * single query values are read. ParseTarget takes a path with an optional query, so an absolute
 * URL has to go through OriginForm first. The tables put accepted and refused targets side by
 * side, since the boundary between BadName and NotFound is what they pin down.
 */
#include "Routes.h"

#include <gtest/gtest.h>

#include <utility>

namespace Halvex {
namespace Server {
namespace {

// The name is "" where the route carries none or the name was refused.
struct RouteCase {
  const char* target;
  Route route;
  const char* name;
};

TEST(Routes, EachTargetNamesItsRouteAndOnlyValidNamesPass) {
  const std::string longest(64, 'a');
  const std::string tooLong(65, 'a');
  // Kept in named strings because the table stores only their c_str() pointers, which would dangle
  // if they came from temporaries.
  const std::string liveLongest = "/live/" + longest + ".ts";
  const std::string liveTooLong = "/live/" + tooLong + ".ts";
  // A bad name under /watch/ still gives Watch, with an empty name, but a slash in it gives
  // BadName. "/live/a/b.ts" is Hls for stream "a": the folder decides, not the file's ending.
  // Percent escapes are not decoded in a path, so "%2f" fails on the '%' itself.
  const RouteCase cases[] = {
      {"/live/cam1.ts", Route::LiveStream, "cam1"},
      {"/live/A-z_09.ts?token=1", Route::LiveStream, "A-z_09"},
      {liveLongest.c_str(), Route::LiveStream, longest.c_str()},
      {liveTooLong.c_str(), Route::BadName, ""},
      {"/live/.ts", Route::BadName, ""},
      {"/live/a.b.ts", Route::BadName, ""},
      {"/live/a/b.ts", Route::Hls, "a"},
      {"/live/cam1/index.m3u8?_HLS_msn=3&_HLS_part=1", Route::Hls, "cam1"},
      {"/live/cam1/part-0badf00d-3-1.m4s", Route::Hls, "cam1"},
      {"/live/a.b/index.m3u8", Route::BadName, ""},
      {"/live//index.m3u8", Route::BadName, ""},
      {"/live/cam1/", Route::NotFound, ""},
      {"/live/cam1/x/index.m3u8", Route::NotFound, ""},
      {"/live/..%2fx.ts", Route::BadName, ""},
      {"/live/caf\xc3\xa9.ts", Route::BadName, ""},
      {"/live/cam1", Route::NotFound, ""},
      {"/live/cam1.mp4", Route::NotFound, ""},
      {"/live/", Route::NotFound, ""},
      {"/watch/cam1", Route::Watch, "cam1"},
      {"/watch/", Route::Watch, ""},
      {"/watch/a b", Route::Watch, ""},
      {"/watch/bad%20name", Route::Watch, ""},
      {"/watch/a/b", Route::BadName, ""},
      {"/favicon.ico", Route::Asset, "favicon.ico"},
      {"/assets/mpegts.js", Route::Asset, "mpegts.js"},
      {"/assets/", Route::NotFound, ""},
      {"/", Route::Index, ""},
      {"/?x", Route::Index, ""},
      {"/api/streams", Route::StreamsApi, ""},
      {"/api/streams/", Route::NotFound, ""},
      {"/api/streams/cam1", Route::StreamApi, "cam1"},
      {"/api/streams/cam1/viewers", Route::StreamViewersApi, "cam1"},
      {"/api/streams/cam1/viewers/x", Route::BadName, ""},
      {"/api/streams/../metrics", Route::BadName, ""},
      {"/api/streams//viewers", Route::BadName, ""},
      {"/live/cam1.jpg", Route::Snapshot, "cam1"},
      {"/live/cam1.jpg?g=7&w=640", Route::Snapshot, "cam1"},
      {"/live/a.b.jpg", Route::BadName, ""},
      {"/metrics", Route::Metrics, ""},
      {"", Route::NotFound, ""},
      {"*", Route::NotFound, ""},
      {"http://host/live/cam1.ts", Route::NotFound, ""},
      {"//live/cam1.ts", Route::NotFound, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.target);
    const Target target = ParseTarget(c.target);
    EXPECT_EQ(target.route, c.route);
    EXPECT_EQ(target.name, c.name);
  }
  EXPECT_EQ(HlsFileOf("/live/cam1/index.m3u8?_HLS_msn=3"), "index.m3u8");
}

TEST(Routes, AnAbsoluteFormTargetIsServedAsItsPath) {
  // The scheme matches in either case but has to be exactly http or https followed by "://". Text
  // that doesn't match comes back unchanged. Without a path the result is "/", and a query right
  // after the host is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/live/cam1.ts", "/live/cam1.ts"},
      {"HTTPS://host:8080/metrics?x=1", "/metrics?x=1"},
      {"http://host", "/"},
      {"http://host?x", "/"},
      {"/live/cam1.ts", "/live/cam1.ts"},
      {"httpx://host/a", "httpx://host/a"},
      {"http:/host/a", "http:/host/a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(OriginForm(c.first), c.second);
  }
}

TEST(Routes, ASnapshotTakesItsWidthFromTheQueryAndRefusesANonNumber) {
  // Zero means that no width was given. Five digits are the most that is read, so 99999 passes and
  // 100000 is refused. An empty, signed or exponent form counts as no number.
  const struct {
    const char* target;
    Route route;
    int width;
  } cases[] = {
      {"/live/cam1.jpg", Route::Snapshot, 0},
      {"/live/cam1.jpg?w=640", Route::Snapshot, 640},
      {"/live/cam1.jpg?g=12&w=160", Route::Snapshot, 160},
      {"/live/cam1.jpg?w=99999", Route::Snapshot,
       99999},  // the maker clamps it
      {"/live/cam1.jpg?w=100000", Route::BadName, 0},
      {"/live/cam1.jpg?w=", Route::BadName, 0},
      {"/live/cam1.jpg?w=-5", Route::BadName, 0},
      {"/live/cam1.jpg?w=1e3", Route::BadName, 0},
      {"/live/cam1.ts?w=x", Route::LiveStream, 0},  // ignored elsewhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Target target = ParseTarget(c.target);
    EXPECT_EQ(target.route, c.route);
    EXPECT_EQ(target.width, c.width);
  }
}

TEST(Routes, QueryValueIsTheFirstOfItsNameDecoded) {
  // One byte over the limit. The value comes back empty, not cut short, so a long key can't match
  // by its beginning.
  const std::string long_(MaxQueryValueBytes + 1, 'k');
  // The whole parameter name has to match, so "monkey=abc" is passed over. A broken escape empties
  // the value, and '+' stays a plus sign. An absent value and a refused one look the same to the
  // caller.
  struct Case {
    std::string target;
    const char* value;
  } cases[] = {
      {"/live/cam.ts?key=abc", "abc"},
      {"/live/cam.ts?x=1&key=a%2Fb%3d", "a/b="},
      {"/live/cam.ts?key=first&key=second", "first"},
      {"/live/cam.ts?monkey=abc&key=k", "k"},
      {"/live/cam.ts?key", ""},
      {"/live/cam.ts?key=a%2", ""},
      {"/live/cam.ts?key=a%zz", ""},
      {"/live/cam.ts?key=a+b", "a+b"},
      {"/live/cam.ts", ""},
      {"/live/cam.ts?key=" + long_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(QueryValue(c.target, "key"), c.value);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
