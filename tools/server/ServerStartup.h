// ServerStartup: from checked options to a running server. Loads the
// access rules and the operator features, raises the descriptor limit, and
// runs the media service and every listener until SIGINT or SIGTERM.
//
// Thread-safety: call once, on main's thread.

#ifndef HALVEX_TOOLS_SERVER_SERVER_STARTUP_H_
#define HALVEX_TOOLS_SERVER_SERVER_STARTUP_H_

#include <string>

#include "ServerOptions.h"

namespace Halvex {
namespace Server {

// The exit status: 0 after a signal, 1 if it cannot listen or start, 2 for
// bad usage (said on standard error). `origin` is --origin as given, for
// the "listening on" line; `connectionsGiven` tells whether
// --max-connections was, else it is lowered to what the descriptors allow.
int StartServer(ServerOptions& options, const std::string& origin,
                bool connectionsGiven);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_STARTUP_H_
