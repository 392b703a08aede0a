// DemoProducers: the demo's sources. Each producer thread owns every
// producers-th stream of each kind and pushes its packets on the streams'
// schedules, marked as DemoPackets.h describes; it counts what it pushed,
// what the service accepted and why it refused the rest.
//
// Thread-safety: SetUp, then Produce once per producer index, each on its
// own thread. The running totals (Total) may be read from any thread while
// they run. Everything else (Offered, Refusals, Accepted, StreamIdOf once
// SetUp has returned) is for after the producer threads have ended, except
// StreamIdOf and Belongs, which only read what SetUp fixed.

#ifndef HALVEX_TOOLS_DEMO_DEMO_PRODUCERS_H_
#define HALVEX_TOOLS_DEMO_DEMO_PRODUCERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DemoOptions.h"
#include "Halvex/LiveMediaService.h"
#include "PerKind.h"

namespace Halvex {
namespace Demo {

using Clock = std::chrono::steady_clock;

// What the producers write, one slot per thread so that none shares a line.
struct alignas(64) ProducerCounters {
  PerKind<std::atomic<uint64_t>> pushed;
  PerKind<std::atomic<uint64_t>> accepted;
  PerKind<std::atomic<uint64_t>> acceptedBytes;
  PerKind<std::atomic<uint64_t>> refused;
};

class DemoProducers {
 public:
  DemoProducers(const DemoOptions& options, LiveMediaService& service);

  // Gives every stream its id, its first due time within [start, start +
  // one period) and its place in its group of pictures. The producers stop
  // at `end`.
  void SetUp(Clock::time_point start, Clock::time_point end);

  // One producer thread's loop, until the end time.
  void Produce(uint32_t producer);

  // A running total over the producers.
  uint64_t Total(PerKind<std::atomic<uint64_t>> ProducerCounters::*field,
                 StreamKind kind) const;

  // Packets the schedules called for before the end time: the ones pushed
  // and the ones a producer that fell behind never got to.
  uint64_t Offered(StreamKind kind) const;
  // Refusals by result name.
  std::map<std::string, uint64_t> Refusals(StreamKind kind) const;
  // Packets of one stream the service accepted.
  uint64_t Accepted(StreamKind kind, uint32_t index) const;

  size_t StreamCount(StreamKind kind) const { return streams_[kind].size(); }
  const StreamId& StreamIdOf(StreamKind kind, uint32_t index) const {
    return streams_[kind][index].id;
  }
  // Whether `packet` is a packet of this demo's stream `index` of `kind`
  // and shown for the stream it was pushed on.
  bool Belongs(const Stream& packet, StreamKind kind, uint32_t index,
               const StreamId& id) const;

 private:
  struct ProducedStream {
    StreamId id;
    uint32_t index = 0;
    uint64_t nextIdentity = 0;  // = packets accepted so far
    uint64_t frame = 0;
    Clock::time_point due;
    std::mt19937_64 sizes;
  };
  using RefusalCounts = std::map<int, uint64_t>;  // by result code

  // Pushes every packet of this producer's streams due at `now` or before;
  // with `stopAtEnd`, false as soon as the end time has come.
  bool PushDue(uint32_t producer, Clock::time_point now, bool stopAtEnd);
  void PushVideoFrame(ProducedStream& stream, ProducerCounters& counters,
                      RefusalCounts& refusals);
  void PushAudioPacket(ProducedStream& stream, ProducerCounters& counters,
                       RefusalCounts& refusals);
  void Push(StreamKind kind, ProducedStream& stream, uint16_t frameType,
            uint32_t payload, ProducerCounters& counters,
            RefusalCounts& refusals);
  uint32_t PayloadLength(ProducedStream& stream, uint32_t mean);
  uint32_t PacketsOfFrame(uint64_t frame) const;
  std::chrono::nanoseconds Period(StreamKind kind) const;

  const DemoOptions& options_;
  LiveMediaService& service_;
  Clock::time_point start_;
  Clock::time_point end_;
  PerKind<std::vector<ProducedStream>> streams_;
  std::unique_ptr<ProducerCounters[]> counters_;
  PerKind<std::vector<RefusalCounts>> refusals_;  // per producer
};

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_PRODUCERS_H_
