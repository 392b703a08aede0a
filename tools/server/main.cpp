// livemedia-server: publish live MPEG-TS over HTTP, watch it with any
// player, and every late viewer starts at the current group's key frame.
// Option parsing and wiring only; see README.md. The option table is
// ServerCommandLine's, the checks ServerArguments', the rest ServerStartup's.

#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>

#include "ServerArguments.h"
#include "ServerCommandLine.h"
#include "ServerOptions.h"
#include "ServerStartup.h"
#include "ToolCommandLine.h"

namespace {

constexpr const char* Program = "livemedia-server";

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every network thread would otherwise get a malloc arena of its own and
  // keep in it the peak of the joins it served (a group's entries queued
  // at once for a whole crowd). Nothing allocates per packet on those
  // threads, so two shared arenas are hardly contended.
  mallopt(M_ARENA_MAX, 2);
#endif
  Halvex::Server::ServerOptions options;
  options.ioThreads = Halvex::Server::DefaultNetworkThreads();
  Halvex::Server::CommandLineText text(options);
  CLI::App app{
      "Publishes live MPEG-TS with POST or PUT /live/NAME.ts and serves it "
      "with GET /live/NAME.ts; a late viewer starts at once with the current "
      "group from its key frame."};
  Halvex::Cli::UseHouseStyle(app, Program);
  app.footer(
      "Exit status: 0 after SIGINT or SIGTERM, 1 if it cannot listen, "
      "2 for bad usage.");
  Halvex::Server::AddServerOptions(app, options, text);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& outcome) {
    return Halvex::Cli::ReportParseOutcome(app, Program, outcome, std::cout,
                                           std::cerr);
  }
  if (!Halvex::Server::ApplyCommandLine(app, text, options)) return 2;
  return Halvex::Server::StartServer(options, text.origin,
                                     app.count("--max-connections") != 0);
}
