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

// Adds every option; `options` and `text` must outlive the parse.
void AddServerOptions(CLI::App& app, ServerOptions& options,
                      CommandLineText& text);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_COMMAND_LINE_H_
