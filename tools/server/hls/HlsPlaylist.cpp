/*
 * Turns a snapshot of one stream's window into playlist text, maps file names to and from their
 * fields, and decides how a blocking reload is answered. Rendering writes the header, then the
 * segments oldest first, and closes with either the end tag or a hint at the next part.
 * WithQueryOnUris works on finished text, so it comes after rendering. A reload query is parsed
 * into a request, DecideReload picks the answer, and ReloadSatisfied is the test it ends in. No
 * state is kept between calls.
 */
#include "HlsPlaylist.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace Halvex {
namespace Server {
namespace {

// Eighteen nines stay below 2^63, so a number within this length cannot overflow the uint64_t it
// is gathered in.
constexpr size_t MaxNumberDigits = 18;
// Parts stay listed for the segments this many target durations from the
// end, which is as far back as a low-latency player starts.
constexpr double ListedPartTargets = 3.0;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The remainder after whole seconds becomes the fraction: 1500 gives 1970-01-01T00:00:01.500Z.
// RenderSegment calls this for positive times only, so the remainder is never negative.
std::string ProgramTime(int64_t milliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds % 1000));
  return text;
}

// Each number has exactly one accepted spelling, so a file has one name: "0" and "10" pass, while
// "", "+1" and "01" do not. `value` may be left half read on failure, which is why the callers
// read into a scratch object.
bool ReadNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > MaxNumberDigits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool IsEpoch(std::string_view text) {
  if (text.size() != HlsEpochLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits "A-B-C" into at most `count` fields; false for any other count.
bool SplitFields(std::string_view text, std::string_view* fields,
                 size_t count) {
  // With count 2, "a-b" fills both fields and finds no further dash while n is 2, so it passes.
  // "a" stops with n at 1, and "a-b-c" leaves the loop with text remaining; both fail.
  size_t n = 0;
  while (n < count) {
    const size_t dash = text.find('-');
    fields[n++] = text.substr(0, dash);
    if (dash == std::string_view::npos) return n == count;
    text.remove_prefix(dash + 1);
  }
  return false;
}

}  // namespace

double PartHoldBackSeconds(double partTargetSeconds) {
  return 3.0 * partTargetSeconds;
}

std::string HlsFileName(const HlsFile& file) {
  // The longest name, a part with an eight-character epoch and two 20-digit numbers, takes 59
  // characters, so nothing is cut off.
  char text[96];
  switch (file.kind) {
    case HlsFile::Kind::Init:
      std::snprintf(text, sizeof text, "init-%s-%" PRIu64 ".mp4",
                    file.epoch.c_str(), file.msn);
      break;
    case HlsFile::Kind::Segment:
      std::snprintf(text, sizeof text, "seg-%s-%" PRIu64 ".m4s",
                    file.epoch.c_str(), file.msn);
      break;
    case HlsFile::Kind::Part:
      std::snprintf(text, sizeof text, "part-%s-%" PRIu64 "-%" PRIu64 ".m4s",
                    file.epoch.c_str(), file.msn, file.part);
      break;
  }
  return text;
}

bool ParseHlsFileName(std::string_view name, HlsFile& file) {
  auto strip = [&](std::string_view prefix, std::string_view suffix,
                   std::string_view& middle) {
    // The name must be strictly longer than both ends together. This keeps the middle from being
    // empty and the size subtractions below from wrapping around.
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return true;
  };
  std::string_view middle;
  std::string_view fields[3];
  HlsFile parsed;
  if (strip("init-", ".mp4", middle)) {
    parsed.kind = HlsFile::Kind::Init;
    if (!SplitFields(middle, fields, 2) || !ReadNumber(fields[1], parsed.msn))
      return false;
  } else if (strip("seg-", ".m4s", middle)) {
    parsed.kind = HlsFile::Kind::Segment;
    if (!SplitFields(middle, fields, 2) || !ReadNumber(fields[1], parsed.msn))
      return false;
  } else if (strip("part-", ".m4s", middle)) {
    parsed.kind = HlsFile::Kind::Part;
    if (!SplitFields(middle, fields, 3) || !ReadNumber(fields[1], parsed.msn) ||
        !ReadNumber(fields[2], parsed.part)) {
      return false;
    }
  } else {
    return false;
  }
  // The epoch is the first field in all three forms, so one check serves them. `file` is assigned
  // only after everything has passed; a refused name leaves the caller's object as it was.
  if (!IsEpoch(fields[0])) return false;
  parsed.epoch = std::string(fields[0]);
  file = std::move(parsed);
  return true;
}

namespace {

std::string Header(const HlsPlaylistView& view) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string(view.targetSeconds) + "\n";
  out += "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=" +
         Seconds(PartHoldBackSeconds(view.partTargetSeconds)) + "\n";
  out +=
      "#EXT-X-PART-INF:PART-TARGET=" + Seconds(view.partTargetSeconds) + "\n";
  // Players number the segments by counting up from this value, so it has to be the oldest one
  // listed; an empty window gives 0.
  const uint64_t first = view.segments.empty() ? 0 : view.segments.front().msn;
  out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  if (view.discontinuitySequence > 0) {
    out += "#EXT-X-DISCONTINUITY-SEQUENCE:" +
           std::to_string(view.discontinuitySequence) + "\n";
  }
  return out;
}

// One segment's lines; its parts too when `listParts`.
void RenderSegment(const HlsPlaylistView& view, size_t i, bool listParts,
                   std::string& out) {
  const HlsSegmentView& segment = view.segments[i];
  HlsFile file;
  file.epoch = view.epoch;
  if (segment.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
  // A map tag holds for the segments after it until the next one, so it is written for the first
  // listed segment and wherever the init generation changes. With generations 1, 1, 2 it appears
  // before the first and the third.
  if (i == 0 || segment.init != view.segments[i - 1].init) {
    file.kind = HlsFile::Kind::Init;
    file.msn = segment.init;
    out += "#EXT-X-MAP:URI=\"" + HlsFileName(file) + "\"\n";
  }
  if (segment.programTimeMs > 0) {
    out +=
        "#EXT-X-PROGRAM-DATE-TIME:" + ProgramTime(segment.programTimeMs) + "\n";
  }
  // Until here the field held the init generation; the part and segment names below need the
  // sequence number.
  file.msn = segment.msn;
  if (listParts) {
    file.kind = HlsFile::Kind::Part;
    for (size_t p = 0; p < segment.parts.size(); ++p) {
      file.part = p;
      out += "#EXT-X-PART:DURATION=" + Seconds(segment.parts[p].seconds) +
             ",URI=\"" + HlsFileName(file) + "\"";
      if (segment.parts[p].independent) out += ",INDEPENDENT=YES";
      out += "\n";
    }
  }
  // A segment still growing has no duration or whole file to name yet, so it shows only its parts.
  if (segment.complete) {
    file.kind = HlsFile::Kind::Segment;
    out += "#EXTINF:" + Seconds(segment.seconds) + ",\n" + HlsFileName(file) +
           "\n";
  }
}

}  // namespace

std::string RenderPlaylist(const HlsPlaylistView& view) {
  std::string out;
  out.reserve(4096);
  out += Header(view);
  // The segments whose parts are listed: the newest ones, back to
  // ListedPartTargets target durations from the end.
  size_t listedFrom = view.segments.size();
  double after = 0;
  // Walks back from the newest segment until enough time is covered. With a target of 2 the limit
  // is 6 seconds: a newest segment of 0.5 seconds after full ones of 2 sums to 0.5, 2.5, 4.5 and
  // 6.5, so four segments list their parts.
  while (listedFrom > 0 && after < ListedPartTargets * view.targetSeconds) {
    --listedFrom;
    after += view.segments[listedFrom].seconds;
  }
  for (size_t i = 0; i < view.segments.size(); ++i)
    RenderSegment(view, i, i >= listedFrom, out);
  if (view.ended) {
    out += "#EXT-X-ENDLIST\n";
  } else if (!view.segments.empty()) {
    const HlsSegmentView& last = view.segments.back();
    HlsFile file;
    file.epoch = view.epoch;
    file.kind = HlsFile::Kind::Part;
    // The hint names the part that comes next. If segment 7 is open with parts 0 to 2, that is
    // part 3 of segment 7; once 7 is complete, it is part 0 of segment 8.
    file.msn = last.complete ? last.msn + 1 : last.msn;
    file.part = last.complete ? 0 : last.parts.size();
    out += "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + HlsFileName(file) + "\"\n";
  }
  return out;
}

std::string WithQueryOnUris(std::string_view playlist, std::string_view query) {
  std::string out;
  out.reserve(playlist.size() + playlist.size() / 8);
  const std::string suffix = "?" + std::string(query);
  while (!playlist.empty()) {
    const size_t end = playlist.find('\n');
    std::string_view line = playlist.substr(0, end);
    playlist = end == std::string_view::npos ? std::string_view()
                                             : playlist.substr(end + 1);
    if (!line.empty() && line[0] != '#') {
      out.append(line.data(), line.size()).append(suffix);
    } else {
      // A tag's URI="..." attributes (a tag may have more than one).
      for (size_t at; (at = line.find("URI=\"")) != std::string_view::npos;) {
        // The search starts after the five characters of URI=" and so finds the closing quote. The
        // query goes in before that quote, and the rest of the line is searched again: URI="a.mp4"
        // with k=1 becomes URI="a.mp4?k=1".
        const size_t close = line.find('"', at + 5);
        if (close == std::string_view::npos) break;
        out.append(line.data(), close).append(suffix);
        line.remove_prefix(close);
        out += '"';
        line.remove_prefix(1);
      }
      out.append(line.data(), line.size());
    }
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

bool ParseReloadQuery(std::string_view query, HlsReloadRequest& request) {
  HlsReloadRequest parsed;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos
                                       ? std::string_view()
                                       : pair.substr(equals + 1);
    bool* has = key == "_HLS_msn"    ? &parsed.hasMsn
                : key == "_HLS_part" ? &parsed.hasPart
                                     : nullptr;
    if (has == nullptr) continue;
    uint64_t* number = has == &parsed.hasMsn ? &parsed.msn : &parsed.part;
    // A key without a value arrives here as empty text and is refused like any other malformed
    // number. `request` is written only after the whole query has been read.
    if (*has || !ReadNumber(value, *number)) return false;
    *has = true;
  }
  request = parsed;
  return true;
}

HlsReload DecideReload(const HlsPosition& position,
                       const HlsReloadRequest& request) {
  if (request.hasPart && !request.hasMsn) return HlsReload::BadRequest;
  if (!request.hasMsn) return HlsReload::Now;
  if (request.hasPart && request.part >= MaxHlsPartsPerSegment)
    return HlsReload::BadRequest;
  // This must precede the range check: a stream that has ended will not grow, so even a far
  // sequence number is answered at once. An empty window has no newest segment to measure against,
  // so the request waits.
  if (position.ended) return HlsReload::Now;
  if (!position.any) return HlsReload::Wait;
  // With 10 as the newest segment, 12 may still wait and 13 is refused.
  if (request.msn > position.lastMsn + 2) return HlsReload::BadRequest;
  if (request.msn < position.firstMsn) return HlsReload::Now;
  return ReloadSatisfied(position, request) ? HlsReload::Now : HlsReload::Wait;
}

bool ReloadSatisfied(const HlsPosition& position,
                     const HlsReloadRequest& request) {
  if (position.ended || !request.hasMsn) return true;
  if (!position.any) return false;
  if (request.msn < position.lastMsn) return true;
  if (request.msn > position.lastMsn) return false;
  // A complete segment gets no more parts, so a request for a part index it never reached counts
  // as met; the playlist then already hints at the next segment.
  if (position.lastComplete) return true;
  // With three parts published, indexes 0 to 2 are satisfied and 3 waits. A request without a part
  // waits for the whole segment.
  return request.hasPart && request.part < position.lastParts;
}

}  // namespace Server
}  // namespace Halvex
