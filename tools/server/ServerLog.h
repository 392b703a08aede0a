// ServerLog: the server's one log line format, on standard error:
// "livemedia-server: " and the line, which names the stream ("[NAME] ...")
// or the peer it concerns.
//
// Thread-safety: any thread; each line is written whole.

#ifndef HALVEX_TOOLS_SERVER_SERVER_LOG_H_
#define HALVEX_TOOLS_SERVER_SERVER_LOG_H_

#include <string>

namespace Halvex {
namespace Server {

void Log(const std::string& line);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_LOG_H_
