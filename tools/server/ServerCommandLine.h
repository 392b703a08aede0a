// ServerCommandLine: the option table of livemedia-server. Every option
// writes into ServerOptions, except those given as text that is parsed and
// checked after (addresses, the origin, a passphrase file), which are kept
// in CommandLineText for ApplyCommandLine (ServerArguments.h).
//
// Thread-safety: used on main's thread before anything else runs.

#ifndef HALVEX_TOOLS_SERVER_SERVER_COMMAND_LINE_H_
#define HALVEX_TOOLS_SERVER_SERVER_COMMAND_LINE_H_

#include <string>

#include "ServerOptions.h"

namespace CLI {
class App;
}

namespace Halvex {
namespace Server {

// The options given as text, before they are parsed; the address options
// start from the defaults in ServerOptions, so that --help shows them.
struct CommandLineText {
  explicit CommandLineText(const ServerOptions& options);

  std::string http;
  std::string origin;
  std::string rtmp;
  std::string srt;
  std::string srtPassphraseFile;
  std::string https;
  std::string rtmps;
};

// The network threads when --threads is not given: half the cores this
// process may run on, at least 2. A crowd of viewers is written by these
// threads alone, so with too few the last viewer of a frame waits for the
// writes to everyone before it; the other half is left to the ingests,
// their muxers and the kernel's own work for the sockets.
int DefaultNetworkThreads();

// Adds every option; `options` and `text` must outlive the parse.
void AddServerOptions(CLI::App& app, ServerOptions& options,
                      CommandLineText& text);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_COMMAND_LINE_H_
