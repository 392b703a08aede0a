// StatusPages: the bodies of GET /api/streams (JSON), GET /metrics
// (Prometheus text format) and GET / (the HTML list of live streams).
//
// Thread-safety: plain functions of their arguments.

#ifndef HALVEX_TOOLS_SERVER_STATUS_PAGES_H_
#define HALVEX_TOOLS_SERVER_STATUS_PAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServerCounters.h"
#include "StreamHub.h"

namespace Halvex {
namespace Server {

// A JSON object {"streams": [...]}, one entry per live stream.
std::string RenderStreamsJson(const std::vector<HubFigures>& streams);

std::string RenderMetrics(const ServerCounters& counters,
                          const std::vector<HubFigures>& streams);

// Publishes (and edge pulls) that hold a name and are still being decided,
// so that an operator sees what holds the stream slots: a JSON array of
// {name, protocol, source, seconds} for /api/streams' "deciding", and the
// gauge livemedia_streams_deciding for /metrics.
nlohmann::json DecidingJson(const std::vector<HubFigures>& deciding);
std::string RenderDecidingMetric(size_t deciding);

// The index page: every live stream with a link to /watch/NAME.
std::string RenderIndex(const std::vector<HubFigures>& streams);

// `text` with &, <, >, " and ' replaced by their character references.
std::string HtmlEscape(std::string_view text);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_STATUS_PAGES_H_
