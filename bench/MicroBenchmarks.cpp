// Micro-benchmarks of retrieval and stream-id lookup, each beside its floor:
// what the same bytes or the same lookup cost with nothing of the service
// around them. Compare a benchmark with its floor from the same run only;
// absolute times on a shared machine are noise. (Intake's cost against its
// floor is taken by livemedia-load, interleaved with the floor.)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "BenchSupport.h"

namespace Halvex {
namespace Bench {
namespace {

constexpr uint32_t GroupPackets = 60;
constexpr uint32_t GroupPayload = 10 * 1024;

std::vector<StreamId> MakeIds(uint32_t count) {
  std::vector<StreamId> ids;
  ids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) ids.push_back(MakeStreamId(i));
  return ids;
}

// The floor of one accepted packet: allocate its copy, copy it, release it.
void BM_CopyFloor(benchmark::State& state) {
  PacketStamper packet(static_cast<uint32_t>(state.range(0)));
  const uint32_t size = packet.Size();
  for (auto _ : state) {
    unsigned char* copy = new unsigned char[size];
    std::memcpy(copy, packet.Get(), size);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    delete[] copy;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// A service holding one buffered group of 60 packets of 10 KiB.
class BufferedGroup {
 public:
  BufferedGroup() : packet(GroupPayload), id(MakeStreamId(0)), running(1) {
    for (uint64_t sequence = 1; sequence <= GroupPackets; ++sequence) {
      packet.Prepare(VideoKind, 0, id, sequence, sequence == 1);
      PushRetrying(running.service, packet.Get());
    }
    running.observer.WaitFor(GroupPackets);
  }

  PacketStamper packet;
  const StreamId id;
  RunningService running;
};

// The floor of a retrieval: allocate, copy and release 60 packets of
// 10 KiB, all alive at once as the caller's copies are. The same group is
// buffered meanwhile, so that the heap is laid out as for the retrieval:
// where the copies land decides whether releasing them trims the heap.
void BM_GroupCopyFloor(benchmark::State& state) {
  BufferedGroup buffered;
  const uint32_t size = buffered.packet.Size();
  unsigned char* copies[GroupPackets];
  for (auto _ : state) {
    for (unsigned char*& copy : copies) {
      copy = new unsigned char[size];
      std::memcpy(copy, buffered.packet.Get(), size);
    }
    benchmark::DoNotOptimize(copies);
    benchmark::ClobberMemory();
    for (unsigned char* copy : copies) delete[] copy;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size *
                          GroupPackets);
}

// Copies of a buffered group of 60 packets of 10 KiB, released again by
// the caller as a host does.
void BM_GetBufferedVideoStream(benchmark::State& state) {
  BufferedGroup buffered;
  for (auto _ : state) {
    StreamList group;
    if (buffered.running.service.GetBufferedVideoStream(buffered.id, group) !=
            Ok ||
        group.size() != GroupPackets) {
      state.SkipWithError("the group is not buffered");
      break;
    }
    ReleaseStreamList(group);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          buffered.packet.Size() * GroupPackets);
}

// Pairs of ids drawn from `count` streams, in an order the cache cannot
// predict.
std::vector<uint32_t> RandomIndices(uint32_t count) {
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> pick(0, count - 1);
  std::vector<uint32_t> indices(4096);
  for (uint32_t& index : indices) index = pick(random);
  return indices;
}

// The order of two ids, as every map keyed on StreamId computes it.
void BM_StreamIdOrder(benchmark::State& state) {
  const std::vector<StreamId> ids =
      MakeIds(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint32_t> indices =
      RandomIndices(static_cast<uint32_t>(ids.size()));
  size_t at = 0;
  for (auto _ : state) {
    const bool less =
        ids[indices[at]] < ids[indices[(at + 1) % indices.size()]];
    benchmark::DoNotOptimize(less);
    at = (at + 1) % indices.size();
  }
}

// Its floor: the 17 bytes compared as one string gives the same order.
void BM_StreamIdOrderFloor(benchmark::State& state) {
  const std::vector<StreamId> ids =
      MakeIds(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint32_t> indices =
      RandomIndices(static_cast<uint32_t>(ids.size()));
  size_t at = 0;
  for (auto _ : state) {
    const bool less =
        std::memcmp(&ids[indices[at]], &ids[indices[(at + 1) % indices.size()]],
                    sizeof(StreamId)) < 0;
    benchmark::DoNotOptimize(less);
    at = (at + 1) % indices.size();
  }
}

// A lookup in a map shaped as the service's stream maps.
void BM_MapLookup(benchmark::State& state) {
  const std::vector<StreamId> ids =
      MakeIds(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint32_t> indices =
      RandomIndices(static_cast<uint32_t>(ids.size()));
  std::map<StreamId, LiveMediaServiceObserver*> map;
  for (const StreamId& id : ids) map.emplace(id, nullptr);
  size_t at = 0;
  for (auto _ : state) {
    auto found = map.find(ids[indices[at]]);
    benchmark::DoNotOptimize(found);
    at = (at + 1) % indices.size();
  }
}

// Its floor: a binary search over the ids sorted in one array.
void BM_MapLookupFloor(benchmark::State& state) {
  std::vector<StreamId> sorted = MakeIds(static_cast<uint32_t>(state.range(0)));
  const std::vector<StreamId> ids = sorted;
  const std::vector<uint32_t> indices =
      RandomIndices(static_cast<uint32_t>(ids.size()));
  std::sort(sorted.begin(), sorted.end());
  size_t at = 0;
  for (auto _ : state) {
    auto found =
        std::lower_bound(sorted.begin(), sorted.end(), ids[indices[at]]);
    benchmark::DoNotOptimize(found);
    at = (at + 1) % indices.size();
  }
}

// Payloads: a small audio frame, a typical network-sized video packet and a
// large one.
void PayloadSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(200)->Arg(1229)->Arg(16384);
}

BENCHMARK(BM_CopyFloor)->Apply(PayloadSizes);
BENCHMARK(BM_GroupCopyFloor);
BENCHMARK(BM_GetBufferedVideoStream)->UseRealTime();
BENCHMARK(BM_StreamIdOrder)->Arg(10)->Arg(10000);
BENCHMARK(BM_StreamIdOrderFloor)->Arg(10)->Arg(10000);
BENCHMARK(BM_MapLookup)->Arg(10)->Arg(10000);
BENCHMARK(BM_MapLookupFloor)->Arg(10)->Arg(10000);

}  // namespace
}  // namespace Bench
}  // namespace Halvex

BENCHMARK_MAIN();
