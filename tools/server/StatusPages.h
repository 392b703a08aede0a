// StatusPages: the bodies of GET /api/streams (JSON), GET /metrics
// (Prometheus text format) and GET / (the HTML list of live streams).
//
// Thread-safety: plain functions of their arguments.

#ifndef HALVEX_TOOLS_SERVER_STATUS_PAGES_H_
#define HALVEX_TOOLS_SERVER_STATUS_PAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "ServerCounters.h"
#include "StreamHub.h"

namespace Halvex {
namespace Server {

// A JSON object {"streams": [...]}, one entry per live stream.
std::string RenderStreamsJson(const std::vector<HubFigures>& streams);

std::string RenderMetrics(const ServerCounters& counters,
                          const std::vector<HubFigures>& streams);

// The index page: every live stream with a link to /watch/NAME.
std::string RenderIndex(const std::vector<HubFigures>& streams);

// `text` with &, <, >, " and ' replaced by their character references.
std::string HtmlEscape(std::string_view text);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_STATUS_PAGES_H_
