/*
 * Turns the bytes of a request target into a route plus a checked stream name, an asset name or a
 * width, without touching any other state. ParseTarget cuts off the query, matches the fixed
 * paths, and leaves the rest to LiveTarget or PageTarget. It knows only targets that start with a
 * slash, so an absolute one has to go through OriginForm first. QueryValue and HlsFileOf read
 * further parts from the same target, since Target does not carry them.
 */
#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Checks the name before copying it: a bad one turns the route into BadName and leaves the name
// empty.
Target Named(Route route, std::string_view name) {
  if (!IsValidStreamName(name)) return Target{Route::BadName, {}};
  return Target{route, std::string(name)};
}

// The value of ?w= in `query` (after the '?'): 0 without one, -1 for one
// that is not a number of at most MaxWidthDigits digits.
int WidthParameter(std::string_view query) {
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The first w= decides even when it is bad: "w=&w=320" gives -1, not 320.
    if (StartsWith(pair, "w=")) {
      const std::string_view digits = pair.substr(2);
      if (digits.empty() || digits.size() > MaxWidthDigits) return -1;
      int width = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        // At most 5 digits get here, so the largest result is 99999 and the int cannot overflow;
        // "320" goes 3, 32, 320.
        width = width * 10 + (c - '0');
      }
      return width;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return 0;
}

}  // namespace

std::string QueryValue(std::string_view target, std::string_view parameter) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The size test keeps the index in range, and the '=' right after the name keeps "key" from
    // matching "key2=x".
    if (pair.size() > parameter.size() && pair[parameter.size()] == '=' &&
        StartsWith(pair, parameter)) {
      const std::string_view raw = pair.substr(parameter.size() + 1);
      std::string value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
          value += raw[i];
          continue;
        }
        // Both digits must lie inside the value: "%41" gives 4 * 16 + 1 = 65, an 'A', while "%4"
        // at the end makes the whole value empty.
        const int high = i + 2 < raw.size() ? HexDigitValue(raw[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(raw[i + 2]) : -1;
        if (low < 0) return {};
        value += static_cast<char>(high * 16 + low);
        i += 2;
      }
      // The bound is on the decoded length, so the raw text may be longer. A later pair of the
      // same name is not tried.
      return value.size() <= MaxQueryValueBytes ? value : std::string();
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character ranges are spelled out, so the locale plays no part. '.', '/' and '%' are not
// among them: a name stays one path segment, and an escaped one such as "%41" is refused, not
// decoded.
bool IsValidStreamName(std::string_view name) {
  if (name.empty() || name.size() > MaxStreamNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      const char c = target[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) ==
             scheme[i];
    }
    if (!same) continue;
    const size_t path = target.find_first_of("/?", scheme.size());
    if (path == std::string_view::npos) return "/";
    if (target[path] == '?') return "/";
    return target.substr(path);
  }
  return target;
}

namespace {

// /live/NAME.ts, /live/NAME.jpg?w=WIDTH and /live/NAME/FILE.
Target LiveTarget(std::string_view target, std::string_view query) {
  constexpr std::string_view live = "/live/";
  const std::string_view rest = target.substr(live.size());
  const size_t slash = rest.find('/');
  // Tested before the suffixes, so that "/live/cam/x.ts" is a file of cam and not a live stream.
  // The file must be one non-empty segment; "/live/cam/" and "/live/cam/a/b" are not found.
  if (slash != std::string_view::npos) {
    const std::string_view file = rest.substr(slash + 1);
    if (file.empty() || file.find('/') != std::string_view::npos) {
      return Target{Route::NotFound, {}};
    }
    return Named(Route::Hls, rest.substr(0, slash));
  }
  constexpr std::string_view ts = ".ts";
  if (EndsWith(rest, ts)) {
    return Named(Route::LiveStream, rest.substr(0, rest.size() - ts.size()));
  }
  constexpr std::string_view jpg = ".jpg";
  if (EndsWith(rest, jpg)) {
    Target named =
        Named(Route::Snapshot, rest.substr(0, rest.size() - jpg.size()));
    named.width = WidthParameter(query);
    if (named.width < 0) return Target{Route::BadName, {}};
    return named;
  }
  return Target{Route::NotFound, {}};
}

// The control API's streams, the player page and the assets.
Target PageTarget(std::string_view target) {
  constexpr std::string_view api = "/api/streams/";
  constexpr std::string_view viewers = "/viewers";
  if (StartsWith(target, api) && target.size() > api.size()) {
    std::string_view rest = target.substr(api.size());
    // The slash is part of the suffix, so "/api/streams/viewers" is still the stream called
    // viewers. With nothing before the suffix, the rest goes on as a name and fails on its slash.
    if (EndsWith(rest, viewers) && rest.size() > viewers.size()) {
      return Named(Route::StreamViewersApi,
                   rest.substr(0, rest.size() - viewers.size()));
    }
    return Named(Route::StreamApi, rest);
  }
  // The player page is served for any one name, so that the page itself
  // can say what is wrong with a bad one.
  constexpr std::string_view watch = "/watch/";
  if (StartsWith(target, watch)) {
    const std::string_view name = target.substr(watch.size());
    // A further slash is a bad target, whereas "/watch/a.b" still gets the page, with an empty
    // name.
    if (name.find('/') != std::string_view::npos)
      return Target{Route::BadName, {}};
    return Target{Route::Watch,
                  IsValidStreamName(name) ? std::string(name) : std::string()};
  }
  // Browsers ask for it on every page load.
  if (target == "/favicon.ico") return Target{Route::Asset, "favicon.ico"};
  constexpr std::string_view assets = "/assets/";
  if (StartsWith(target, assets) && target.size() > assets.size()) {
    return Target{Route::Asset, std::string(target.substr(assets.size()))};
  }
  return Target{Route::NotFound, {}};
}

}  // namespace

Target ParseTarget(std::string_view target) {
  const size_t question = target.find('?');
  std::string_view query;
  if (question != std::string_view::npos) {
    query = target.substr(question + 1);
    // Cut before the comparisons below, so that "/metrics?x=1" is still the metrics page.
    target = target.substr(0, question);
  }
  if (target == "/") return Target{Route::Index, {}};
  if (target == "/api/streams") return Target{Route::StreamsApi, {}};
  if (target == "/metrics") return Target{Route::Metrics, {}};
  if (StartsWith(target, "/live/")) return LiveTarget(target, query);
  return PageTarget(target);
}

std::string_view HlsFileOf(std::string_view target) {
  // The query goes first, since a slash in it would be taken for the last one:
  // "/live/cam/index.m3u8?t=a/b" gives "index.m3u8". The result points into the caller's target
  // and must not outlive its bytes.
  const size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  const size_t slash = target.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : target.substr(slash + 1);
}

}  // namespace Server
}  // namespace Halvex
