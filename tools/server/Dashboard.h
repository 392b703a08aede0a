// Dashboard: the page at /, one card per live stream: its snapshot, name,
// codec and size, incoming bitrate, viewers, uptime and protocol, linking
// to /watch/NAME. The server renders it whole, escaped, so that it works
// without scripts; web/dashboard.js then updates it from /api/streams,
// building the same cards.
//
// Thread-safety: plain functions of their arguments.

#ifndef HALVEX_TOOLS_SERVER_DASHBOARD_H_
#define HALVEX_TOOLS_SERVER_DASHBOARD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "StreamHub.h"

namespace Halvex {
namespace Server {

// The page, from the built-in web/dashboard.html.
std::string RenderDashboard(const std::vector<HubFigures>& streams);

// "850 kbit/s", "1.2 Mbit/s": as the page's script writes them.
std::string FormatBitrate(uint64_t bitsPerSecond);
// "0:07", "12:34", "1:02:03".
std::string FormatUptime(double seconds);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_DASHBOARD_H_
