// ServerCounters: the server-wide counters /metrics shows.
//
// Thread-safety: plain atomics; any thread adds, any thread reads.

#ifndef HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_
#define HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace Halvex {
namespace Server {

// Why a request was refused; each has its own counter.
enum class Refusal {
  BadRequest,       // 400: unparsable request, bad name, bad body
  NotFound,         // 404
  MethodNotAllowed, // 405
  Conflict,         // 409: the name is live already
  HeadersTooLarge,  // 431
  TooManyViewers,   // 503: viewer limit
  TooManyStreams,   // 503: stream limit
  TooManyConnections,  // 503: connection limit
  Unavailable,      // 503: the service refused a publish
  BadGateway,       // 502: the origin failed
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
  std::atomic<uint64_t> connections{0};  // open now
  std::atomic<uint64_t> viewers{0};      // open now
  std::atomic<uint64_t> refusals[static_cast<int>(Refusal::Count)] = {};

  void Refuse(Refusal refusal) {
    refusals[static_cast<int>(refusal)].fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_COUNTERS_H_
