// RtmpSessionText: the session's text for clients and logs, shared by its
// connection and command halves. Pure functions; any thread.

#ifndef HALVEX_TOOLS_SERVER_RTMP_RTMP_SESSION_TEXT_H_
#define HALVEX_TOOLS_SERVER_RTMP_RTMP_SESSION_TEXT_H_

#include <string>

#include "Amf0.h"

namespace Halvex {
namespace Server {

// Text from the client as it may appear in a log line: at most 64
// characters, anything but printable ASCII shown as '?', so that no name
// can forge a line.
inline std::string Shown(const std::string& text) {
  std::string shown = text.substr(0, 64);
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text.size() > 64 ? shown + "..." : shown;
}

// The object of an onStatus or _error reply.
inline AmfValue StatusObject(const char* level, const std::string& code,
                             const std::string& description) {
  return AmfValue::Object({{"level", AmfValue::String(level)},
                           {"code", AmfValue::String(code)},
                           {"description", AmfValue::String(description)}});
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_RTMP_SESSION_TEXT_H_
