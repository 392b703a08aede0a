#include "HlsHttp.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace Halvex {
namespace Server {
namespace {

constexpr const char* PlaylistType = "application/vnd.apple.mpegurl";
constexpr const char* FileCache = "public, max-age=86400, immutable";
constexpr const char* PlaylistCache = "public, max-age=1";
// A wait for a playlist or part never exceeds this, whatever the target.
constexpr double MaxWaitSeconds = 10.0;

HlsAnswer Error(int status, const char* line) {
  HlsAnswer answer;
  answer.status = status;
  answer.text = std::make_shared<const std::string>(std::string(line) + "\n");
  return answer;
}

bool MatchesTag(std::string_view ifNoneMatch, const std::string& etag) {
  if (ifNoneMatch.empty() || etag.empty()) return false;
  if (ifNoneMatch == "*") return true;
  // A list of tags, weak or strong; a weak comparison is enough for GET.
  size_t at = 0;
  while (at < ifNoneMatch.size()) {
    size_t comma = ifNoneMatch.find(',', at);
    if (comma == std::string_view::npos) comma = ifNoneMatch.size();
    std::string_view tag = ifNoneMatch.substr(at, comma - at);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
    at = comma + 1;
  }
  return false;
}

// How long a request may be held for the window to move on: three target
// durations, as players expect of a blocking reload.
double WaitBound(const HlsWindow& window) {
  const double target = std::max(1.0, window.MaxSegmentSeconds() - 0.49);
  return std::min(MaxWaitSeconds, 3.0 * target);
}

HlsAnswer NotModifiedOr(HlsAnswer answer, std::string_view ifNoneMatch) {
  if (answer.status == 200 && MatchesTag(ifNoneMatch, answer.etag)) {
    answer.status = 304;
    answer.text.reset();
    answer.media.clear();
  }
  return answer;
}

// The playlist's Cache-Control: how long any cache may keep it.
std::string PlaylistCacheControl(const HlsWindow& window,
                                 const HlsPosition& position,
                                 const HlsReloadRequest& request,
                                 HlsReload decision) {
  // The wait ran out: not what was asked for.
  if (decision == HlsReload::Wait) return "no-cache";
  if (!request.hasMsn || position.ended) return PlaylistCache;
  // Any later answer to this URL would hold at least this much; what it
  // lists is gone from the window after about this long.
  const uint64_t segments =
      std::max<uint64_t>(1, position.lastMsn - position.firstMsn);
  const uint64_t keep = segments * static_cast<uint64_t>(std::max(
                                       1.0, window.MaxSegmentSeconds() - 0.49));
  return "public, max-age=" + std::to_string(keep);
}

// A signed answer is kept no longer than its signature holds: a cache
// would hand it to anyone with the URL, expired or not.
void KeepUntilExpiry(HlsAnswer& answer, const HlsTicket& ticket) {
  if (ticket.query.empty()) return;
  const std::string key = "max-age=";
  const size_t at = answer.cacheControl.find(key);
  if (at == std::string::npos) return;
  const size_t from = at + key.size();
  size_t to = from;
  while (to < answer.cacheControl.size() &&
         std::isdigit(static_cast<unsigned char>(answer.cacheControl[to])))
    ++to;
  if (to == from) return;
  const int64_t left = std::max<int64_t>(0, ticket.expiresAt - ticket.now);
  const int64_t age = std::stoll(answer.cacheControl.substr(from, to - from));
  if (left < age)
    answer.cacheControl.replace(from, to - from, std::to_string(left));
}

HlsAnswer AnswerPlaylist(HlsWindow& window, std::string_view query,
                         std::string_view ifNoneMatch, bool timedOut,
                         const HlsTicket& ticket) {
  HlsReloadRequest request;
  if (!ParseReloadQuery(query, request))
    return Error(400, "malformed _HLS_msn or _HLS_part");
  const HlsPosition position = window.Position();
  const HlsReload decision = DecideReload(position, request);
  if (decision == HlsReload::BadRequest) {
    return Error(
        400, "_HLS_msn or _HLS_part is beyond what this playlist can reach");
  }
  uint64_t version = 0;
  std::shared_ptr<const std::string> playlist = window.Playlist(version);
  if (decision == HlsReload::Wait || !playlist) {
    if (!timedOut) {
      HlsAnswer answer;
      answer.wait = true;
      answer.waitSeconds = WaitBound(window);
      return answer;
    }
    if (!playlist) return Error(404, "the stream has no whole segment yet");
  }
  HlsAnswer answer;
  answer.contentType = PlaylistType;
  answer.text = ticket.query.empty()
                    ? playlist
                    : std::make_shared<const std::string>(
                          WithQueryOnUris(*playlist, ticket.query));
  char etag[96];
  // The expires names the signature (the token follows from it), and so
  // the URIs in the body.
  std::snprintf(etag, sizeof etag, "\"%s-%" PRIu64 "%s%s\"",
                window.Epoch().c_str(), version,
                ticket.query.empty() ? "" : "-", ticket.expires.c_str());
  answer.etag = etag;
  answer.cacheControl =
      PlaylistCacheControl(window, position, request, decision);
  return NotModifiedOr(std::move(answer), ifNoneMatch);
}

HlsAnswer AnswerFile(HlsWindow& window, const HlsFile& file,
                     std::string_view ifNoneMatch, bool timedOut) {
  if (file.epoch != window.Epoch())
    return Error(404, "not in this stream's window");
  HlsAnswer answer;
  switch (file.kind) {
    case HlsFile::Kind::Init: {
      HlsBytes init = window.Init(file.msn);
      if (init) answer.media.push_back(std::move(init));
      answer.contentType = "video/mp4";
      break;
    }
    case HlsFile::Kind::Segment:
      answer.media = window.Segment(file.msn);
      answer.contentType = "video/iso.segment";
      break;
    case HlsFile::Kind::Part: {
      HlsBytes part = window.Part(file.msn, file.part);
      if (!part && !timedOut && window.IsNextPart(file.msn, file.part)) {
        // The preload hint names it: held until it is made.
        HlsAnswer hold;
        hold.wait = true;
        hold.waitSeconds = WaitBound(window);
        return hold;
      }
      if (part) answer.media.push_back(std::move(part));
      answer.contentType = "video/iso.segment";
      break;
    }
  }
  if (answer.media.empty()) {
    HlsAnswer missing = Error(404, "not in this stream's window");
    // A part of a segment that is whole (or gone) never comes: a cache may
    // keep that answer, so that a preload hint a key frame overtook costs
    // the origin one request, not one per viewer.
    if (file.kind == HlsFile::Kind::Part && window.Position().any &&
        file.msn < window.Position().lastMsn) {
      missing.cacheControl = "public, max-age=60";
    }
    return missing;
  }
  answer.cacheControl = FileCache;
  answer.etag = "\"" + HlsFileName(file) + "\"";
  return NotModifiedOr(std::move(answer), ifNoneMatch);
}

}  // namespace

const char* HlsRequestKindName(HlsRequestKind kind) {
  switch (kind) {
    case HlsRequestKind::Playlist: return "playlist";
    case HlsRequestKind::BlockingPlaylist: return "blocking_playlist";
    case HlsRequestKind::Part: return "part";
    case HlsRequestKind::Segment: return "segment";
    case HlsRequestKind::Init: return "init";
    case HlsRequestKind::Other: return "other";
    case HlsRequestKind::Count: break;
  }
  return "other";
}

HlsRequestKind ClassifyHlsRequest(std::string_view file,
                                  std::string_view query) {
  if (file == "index.m3u8") {
    HlsReloadRequest request;
    if (ParseReloadQuery(query, request) &&
        (request.hasMsn || request.hasPart)) {
      return HlsRequestKind::BlockingPlaylist;
    }
    return query.find("_HLS_") != std::string_view::npos
               ? HlsRequestKind::BlockingPlaylist
               : HlsRequestKind::Playlist;
  }
  HlsFile parsed;
  if (!ParseHlsFileName(file, parsed)) return HlsRequestKind::Other;
  switch (parsed.kind) {
    case HlsFile::Kind::Init: return HlsRequestKind::Init;
    case HlsFile::Kind::Segment: return HlsRequestKind::Segment;
    case HlsFile::Kind::Part: return HlsRequestKind::Part;
  }
  return HlsRequestKind::Other;
}

HlsAnswer AnswerHls(const std::shared_ptr<HlsWindow>& window,
                    std::string_view file, std::string_view query,
                    std::string_view ifNoneMatch, bool timedOut,
                    const HlsTicket& ticket) {
  HlsFile parsed;
  const bool playlist = file == "index.m3u8";
  if (!playlist && !ParseHlsFileName(file, parsed))
    return Error(404, "no such HLS file");
  if (!window) return Error(404, "no such live stream");
  HlsAnswer answer =
      playlist ? AnswerPlaylist(*window, query, ifNoneMatch, timedOut, ticket)
               : AnswerFile(*window, parsed, ifNoneMatch, timedOut);
  KeepUntilExpiry(answer, ticket);
  return answer;
}

std::string RenderHlsMetrics(const HlsCounters& counters) {
  std::string out =
      "# HELP livemedia_hls_requests_total HLS requests answered, by what they "
      "asked for.\n"
      "# TYPE livemedia_hls_requests_total counter\n";
  for (int kind = 0; kind < static_cast<int>(HlsRequestKind::Count); ++kind) {
    out += std::string("livemedia_hls_requests_total{kind=\"") +
           HlsRequestKindName(static_cast<HlsRequestKind>(kind)) + "\"} " +
           std::to_string(
               counters.requests[kind].load(std::memory_order_relaxed)) +
           "\n";
  }
  return out;
}

size_t HlsBodySize(const HlsAnswer& answer) {
  size_t size = answer.text ? answer.text->size() : 0;
  for (const HlsBytes& bytes : answer.media) size += bytes->size();
  return size;
}

}  // namespace Server
}  // namespace Halvex
