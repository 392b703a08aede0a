// ServerArguments: what the command line gave as text, parsed and checked
// into ServerOptions once CLI11 has parsed it.
//
// Thread-safety: plain functions, used on main's thread at start-up.

#ifndef HALVEX_TOOLS_SERVER_SERVER_ARGUMENTS_H_
#define HALVEX_TOOLS_SERVER_SERVER_ARGUMENTS_H_

#include <cstdint>
#include <string>

#include "ServerCommandLine.h"
#include "ServerOptions.h"

namespace Halvex {
namespace Server {

// "ADDR:PORT" or "[V6ADDR]:PORT".
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port);

// The addresses, the origin, the SRT passphrase and the limits that follow
// one another into `options`; false after saying why on standard error
// (bad usage).
bool ApplyCommandLine(const CLI::App& app, const CommandLineText& text,
                      ServerOptions& options);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_ARGUMENTS_H_
