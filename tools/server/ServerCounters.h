// ServerCounters: the server-wide counters /metrics shows.
//
// Thread-safety: plain atomics; any thread adds, any thread reads.

#ifndef HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_
#define HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_

#include <atomic>
#include <cstdint>

#include "Protocol.h"

namespace Halvex {
namespace Server {

// Why a request was refused; each has its own counter.
enum class Refusal {
  BadRequest,          // 400: unparsable request, bad name, bad body
  NotFound,            // 404
  MethodNotAllowed,    // 405
  Conflict,            // 409: the name is live already
  HeadersTooLarge,     // 431
  TooManyViewers,      // 503: viewer limit
  TooManyStreams,      // 503: stream limit
  TooManyConnections,  // 503: connection limit
  Unavailable,         // 503: the service refused a publish
  BadGateway,          // 502: the origin failed
  Unauthorized,        // 401: a control API call without the admin token
  NoPublishKey,        // 401: a publish without a key that may publish its name
  NotSigned,           // 403: a play without a good signed URL
  HookRefused,         // 403: the --on-publish hook refused, or did not answer
  Count,
};

// The reason's label in /metrics.
const char* RefusalName(Refusal refusal);

struct ServerCounters {
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> viewersCutSlow{0};
  std::atomic<uint64_t> viewersTotal{0};
  std::atomic<uint64_t> publishesTotal{0};
  std::atomic<uint64_t> droppedPackets{0};
  std::atomic<uint64_t> oversizeFrames{
      0};                                // of droppedPackets: above --max-frame
  std::atomic<uint64_t> connections{0};  // open now
  std::atomic<uint64_t> viewers{0};      // open now
  std::atomic<uint64_t> refusals[static_cast<int>(Refusal::Count)] = {};
  // The publish hooks' calls: --on-publish allowed, refused (an answer not
  // 2xx), failed (no whole answer header in time); --on-publish-done told
  // (any answer) or failed.
  std::atomic<uint64_t> hookAllowed{0};
  std::atomic<uint64_t> hookRefused{0};
  std::atomic<uint64_t> hookFailed{0};
  std::atomic<uint64_t> hookDoneTold{0};
  std::atomic<uint64_t> hookDoneFailed{0};

  // The same by protocol: open connections, source bytes in, refusals.
  static constexpr int Protocols = static_cast<int>(Protocol::Count);
  std::atomic<uint64_t> connectionsBy[Protocols] = {};
  std::atomic<uint64_t> bytesInBy[Protocols] = {};
  std::atomic<uint64_t> refusalsBy[Protocols] = {};

  void Refuse(Refusal refusal, Protocol protocol = Protocol::Http) {
    refusals[static_cast<int>(refusal)].fetch_add(1, std::memory_order_relaxed);
    refusalsBy[static_cast<int>(protocol)].fetch_add(1,
                                                     std::memory_order_relaxed);
  }
  void CountIn(Protocol protocol, uint64_t bytes) {
    bytesIn.fetch_add(bytes, std::memory_order_relaxed);
    bytesInBy[static_cast<int>(protocol)].fetch_add(bytes,
                                                    std::memory_order_relaxed);
  }
};

// One open connection of a protocol, counted in `connections` and
// `connectionsBy` for as long as it lives. Every listener's sessions hold
// one, whatever their protocol.
class CountedConnection {
 public:
  CountedConnection(ServerCounters& counters, Protocol protocol)
      : counters_(counters), protocol_(protocol) {
    counters_.connections.fetch_add(1);
    counters_.connectionsBy[static_cast<int>(protocol_)].fetch_add(1);
  }
  ~CountedConnection() {
    counters_.connections.fetch_sub(1);
    counters_.connectionsBy[static_cast<int>(protocol_)].fetch_sub(1);
  }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  ServerCounters& counters_;
  const Protocol protocol_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_
