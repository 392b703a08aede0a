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

Target Named(Route route, std::string_view name) {
  if (!IsValidStreamName(name)) return Target{Route::BadName, {}};
  return Target{route, std::string(name)};
}

}  // namespace

bool IsValidStreamName(std::string_view name) {
  if (name.empty() || name.size() > MaxStreamNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Target ParseTarget(std::string_view target) {
  const size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);

  if (target == "/") return Target{Route::Index, {}};
  if (target == "/api/streams") return Target{Route::StreamsApi, {}};
  if (target == "/metrics") return Target{Route::Metrics, {}};

  constexpr std::string_view live = "/live/";
  constexpr std::string_view ts = ".ts";
  if (StartsWith(target, live) && EndsWith(target, ts) &&
      target.size() >= live.size() + ts.size()) {
    return Named(Route::LiveStream,
                 target.substr(live.size(),
                               target.size() - live.size() - ts.size()));
  }
  // The player page is served for any one name, so that the page itself
  // can say what is wrong with a bad one.
  constexpr std::string_view watch = "/watch/";
  if (StartsWith(target, watch)) {
    const std::string_view name = target.substr(watch.size());
    if (name.find('/') != std::string_view::npos) return Target{Route::BadName, {}};
    return Target{Route::Watch, IsValidStreamName(name) ? std::string(name) : std::string()};
  }
  // Browsers ask for it on every page load.
  if (target == "/favicon.ico") return Target{Route::Asset, "favicon.ico"};
  constexpr std::string_view assets = "/assets/";
  if (StartsWith(target, assets) && target.size() > assets.size()) {
    return Target{Route::Asset, std::string(target.substr(assets.size()))};
  }
  return Target{Route::NotFound, {}};
}

}  // namespace Server
}  // namespace Halvex
