#include "HandOffPeers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "SpscRing.h"

#if defined(HALVEX_BENCH_HAVE_PEER)
#include <concurrentqueue/concurrentqueue.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Halvex {
namespace Bench {
namespace {

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Waits a moment for the other side of a ring: pauses, and now and then
// gives the core away, so that on a machine with fewer free cores than the
// peer has threads the thread it waits for gets to run.
class Backoff {
 public:
  void Wait() {
    if (++spins_ % 64 == 0) {
      std::this_thread::yield();
    } else {
      Pause();
    }
  }
  void Reset() { spins_ = 0; }

 private:
  uint32_t spins_ = 0;
};

// What the consumer must have read: the sum of every packet's sequence number.
uint64_t ExpectedSequenceSum(const HandOffLoad& load) {
  return PacketsOf(load.streams, 1, load.mix) * load.rounds *
         (load.rounds + 1) / 2;
}

void CheckConsumed(const char* peer, uint64_t sum, const HandOffLoad& load) {
  if (sum != ExpectedSequenceSum(load)) {
    std::fprintf(stderr,
                 "%s peer: the consumer read other packets than were made\n",
                 peer);
    std::abort();
  }
}

// Starts the producers (each waits for the start signal), gives the start
// signal, runs `consume` on a thread of its own and times until it returns.
template <typename Produce, typename Consume>
double TimeProducersAndConsumer(const HandOffLoad& load, Produce produce,
                                Consume consume) {
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < load.producers; ++p) {
    producers.emplace_back([&, p] {
      if (load.pin) PinCurrentThread(p + 1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      produce(p);
    });
  }
  std::thread consumer([&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    consume();
  });
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  consumer.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& producer : producers) producer.join();
  return seconds;
}

constexpr size_t RingPackets = 1024;
constexpr size_t ReturnBatch = 64;
// Every buffer a producer made is in its forward ring, in the consumer's
// batch, or cached; so a return ring this large never refuses a batch and
// the consumer never waits on a producer that has finished.
constexpr size_t ReturnPackets = 2 * RingPackets + 2 * ReturnBatch;

struct RingProducer {
  RingProducer() : forward(RingPackets), back(ReturnPackets) {}
  SpscRing<unsigned char*> forward;
  SpscRing<unsigned char*> back;
  // Producer only: buffers handed back, ready for reuse.
  std::vector<unsigned char*> cache;
  // Consumer only: read buffers not yet handed back.
  std::vector<unsigned char*> pending;
};

}  // namespace

double TimeRingPeer(const HandOffLoad& load) {
  std::vector<std::unique_ptr<RingProducer>> rings;
  for (uint32_t p = 0; p < load.producers; ++p) {
    rings.push_back(std::make_unique<RingProducer>());
    rings.back()->cache.reserve(ReturnPackets + RingPackets);
    rings.back()->pending.reserve(ReturnBatch);
  }
  const uint64_t total = PacketsOf(load.streams, load.rounds, load.mix);
  const uint32_t size = StreamHeaderSize + load.payload;
  uint64_t sum = 0;
  const double seconds = TimeProducersAndConsumer(
      load,
      [&](uint32_t p) {
        RingProducer& ring = *rings[p];
        unsigned char* returned[ReturnBatch];
        auto takeBack = [&] {
          const size_t got = ring.back.PopMany(returned, ReturnBatch);
          ring.cache.insert(ring.cache.end(), returned, returned + got);
        };
        ProduceRoundRobin(p, load.producers, load.streams, load.rounds,
                          load.payload, load.mix, [&](Stream* packet) {
                            if (ring.cache.empty()) takeBack();
                            unsigned char* copy;
                            if (ring.cache.empty()) {
                              copy = new unsigned char[size];
                            } else {
                              copy = ring.cache.back();
                              ring.cache.pop_back();
                            }
                            std::memcpy(copy, packet, size);
                            Backoff backoff;
                            while (!ring.forward.Push(copy)) {
                              takeBack();
                              backoff.Wait();
                            }
                          });
      },
      [&] {
        unsigned char* batch[ReturnBatch];
        Backoff backoff;
        for (uint64_t consumed = 0; consumed < total;) {
          bool idle = true;
          for (const std::unique_ptr<RingProducer>& ring : rings) {
            if (ring->pending.empty()) {
              const size_t got = ring->forward.PopMany(batch, ReturnBatch);
              for (size_t i = 0; i < got; ++i) {
                sum += ReadStamp(reinterpret_cast<Stream*>(batch[i])).sequence;
              }
              ring->pending.assign(batch, batch + got);
              consumed += got;
            }
            if (!ring->pending.empty()) {
              idle = false;
              const size_t handed = ring->back.PushMany(ring->pending.data(),
                                                        ring->pending.size());
              ring->pending.erase(
                  ring->pending.begin(),
                  ring->pending.begin() + static_cast<std::ptrdiff_t>(handed));
            }
          }
          if (idle) {
            backoff.Wait();
          } else {
            backoff.Reset();
          }
        }
      });
  // After the clock: what is left anywhere is freed here.
  for (const std::unique_ptr<RingProducer>& ring : rings) {
    unsigned char* rest[ReturnBatch];
    for (size_t got; (got = ring->back.PopMany(rest, ReturnBatch)) != 0;) {
      ring->cache.insert(ring->cache.end(), rest, rest + got);
    }
    for (unsigned char* buffer : ring->cache) delete[] buffer;
    for (unsigned char* buffer : ring->pending) delete[] buffer;
  }
  CheckConsumed("ring", sum, load);
  return seconds;
}

#if defined(HALVEX_BENCH_HAVE_PEER)
bool HaveQueuePeer() { return true; }

double TimeQueuePeer(const HandOffLoad& load) {
  moodycamel::ConcurrentQueue<Stream*> queue;
  const uint64_t total = PacketsOf(load.streams, load.rounds, load.mix);
  uint64_t sum = 0;
  const double seconds = TimeProducersAndConsumer(
      load,
      [&](uint32_t p) {
        ProduceRoundRobin(p, load.producers, load.streams, load.rounds,
                          load.payload, load.mix, [&](Stream* packet) {
                            const uint32_t size = PacketSize(packet);
                            unsigned char* copy = new unsigned char[size];
                            std::memcpy(copy, packet, size);
                            queue.enqueue(reinterpret_cast<Stream*>(copy));
                          });
      },
      [&] {
        for (uint64_t consumed = 0; consumed < total;) {
          Stream* packet;
          if (!queue.try_dequeue(packet)) {
            std::this_thread::yield();
            continue;
          }
          sum += ReadStamp(packet).sequence;  // what an observer would read
          StreamCopyDeleter()(packet);
          ++consumed;
        }
      });
  CheckConsumed("queue", sum, load);
  return seconds;
}
#else
bool HaveQueuePeer() { return false; }
double TimeQueuePeer(const HandOffLoad&) { return 0; }
#endif

}  // namespace Bench
}  // namespace Halvex
