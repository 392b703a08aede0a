// ServerContext: what every part of the server shares, handed to each by
// reference: the media service, the streams by name, the counters, and the
// options.
//
// Thread-safety: the service, the registry and the counters are safe from
// any thread; the options are read-only once the server runs. All of them
// outlive every part that holds the context.

#ifndef HALVEX_TOOLS_SERVER_SERVER_CONTEXT_H_
#define HALVEX_TOOLS_SERVER_SERVER_CONTEXT_H_

#include "Halvex/LiveMediaService.h"
#include "ServerCounters.h"
#include "ServerOptions.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

struct ServerContext {
  LiveMediaService& service;
  StreamRegistry& registry;
  ServerCounters& counters;
  const ServerOptions& options;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_CONTEXT_H_
