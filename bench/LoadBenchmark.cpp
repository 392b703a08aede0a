// livemedia-load: the service under whole loads, each figure a ratio of two
// measurements taken in the same process one after the other, so that the
// machine's speed of the moment cancels out.
//
//   livemedia-load [--quick] [figure...]
//
// figures: pipeline contention scaling latency idle memory (default: all).
// Prints one JSON object; run_benchmarks.py runs it several times and takes
// medians. --quick shrinks every load, for a smoke run.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

#if defined(HALVEX_BENCH_HAVE_PEER)
#include <concurrentqueue/concurrentqueue.h>
#endif

namespace Halvex {
namespace Bench {
namespace {

constexpr uint64_t KeyFrameInterval = 30;

bool quick = false;

uint64_t Scaled(uint64_t full) { return quick ? std::max<uint64_t>(full / 20, 1) : full; }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// JSON output, one "name": value per figure.
class Report {
 public:
  void Add(const std::string& name, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    entries_.push_back("\"" + name + "\": " + text);
  }
  void Print() const {
    std::printf("{\n");
    for (size_t i = 0; i < entries_.size(); ++i) {
      std::printf("  %s%s\n", entries_[i].c_str(),
                  i + 1 < entries_.size() ? "," : "");
    }
    std::printf("}\n");
  }

 private:
  std::vector<std::string> entries_;
};

// Which kind stream `index` carries under a load.
enum class Mix {
  Alternate,  // even indices video, odd audio
  VideoOnly,
  Both,       // each index is a video and an audio stream
};

// Pushes `rounds` packets to each of the streams `first`, `first + step`,
// ... below `streams`, round robin, one reusable buffer, a key frame every
// 30 packets of a video stream. `push` takes the stamped packet.
void ProduceRoundRobin(uint32_t first, uint32_t step, uint32_t streams,
                       uint64_t rounds, uint32_t payload, Mix mix,
                       const std::function<void(Stream*)>& push) {
  PacketStamper packet(payload);
  std::vector<StreamId> ids;
  for (uint32_t index = first; index < streams; index += step) {
    ids.push_back(MakeStreamId(index));
  }
  for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
    const bool key = sequence % KeyFrameInterval == 1;
    uint32_t index = first;
    for (const StreamId& id : ids) {
      if (mix == Mix::Both) {
        push(packet.Prepare(VideoKind, index, id, sequence, key));
        push(packet.Prepare(AudioKind, index, id, sequence, false));
      } else {
        const bool video = mix == Mix::VideoOnly || index % 2 == 0;
        push(packet.Prepare(video ? VideoKind : AudioKind, index, id, sequence,
                            video && key));
      }
      index += step;
    }
  }
}

uint64_t PacketsOf(uint32_t streams, uint64_t rounds, Mix mix) {
  return static_cast<uint64_t>(streams) * rounds * (mix == Mix::Both ? 2 : 1);
}

// Seconds from the first push until the observer has seen every packet,
// with `producers` threads sharing the streams.
double TimeService(uint32_t streams, uint64_t rounds, uint32_t payload,
                   Mix mix, uint32_t producers) {
  RunningService running(streams);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      ProduceRoundRobin(p, producers, streams, rounds, payload, mix,
                        [&](Stream* packet) { PushRetrying(running.service, packet); });
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  running.observer.WaitFor(PacketsOf(streams, rounds, mix));
  const double seconds = SecondsSince(start);
  for (std::thread& thread : threads) thread.join();
  return seconds;
}

#if defined(HALVEX_BENCH_HAVE_PEER)
// The hand-off one writes first: copy each packet, enqueue it, and let one
// consumer thread read it and release it. No per-stream state at all.
double TimePeer(uint32_t streams, uint64_t rounds, uint32_t payload, Mix mix) {
  moodycamel::ConcurrentQueue<Stream*> queue;
  const uint64_t total = PacketsOf(streams, rounds, mix);
  std::atomic<uint64_t> checksum{0};
  const Clock::time_point start = Clock::now();
  std::thread consumer([&] {
    uint64_t sum = 0;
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
    checksum.store(sum);
  });
  ProduceRoundRobin(0, 1, streams, rounds, payload, mix, [&](Stream* packet) {
    const uint32_t size = PacketSize(packet);
    unsigned char* copy = new unsigned char[size];
    std::memcpy(copy, packet, size);
    queue.enqueue(reinterpret_cast<Stream*>(copy));
  });
  consumer.join();
  const double seconds = SecondsSince(start);
  if (checksum.load() == 0) std::abort();
  return seconds;
}
#endif

// Alternates the two measurements, `rounds` times each, and gives the
// median of each.
std::pair<double, double> Alternate(int rounds, const std::function<double()>& a,
                                    const std::function<double()>& b) {
  std::vector<double> as, bs;
  for (int i = 0; i < rounds; ++i) {
    as.push_back(a());
    bs.push_back(b());
  }
  return {Median(as), Median(bs)};
}

void MeasurePipeline(Report& report) {
  const uint32_t streams = 256;
  const uint64_t rounds = Scaled(600);
  const uint32_t payload = 1024;
  const double packets = static_cast<double>(PacketsOf(streams, rounds, Mix::Alternate));
#if defined(HALVEX_BENCH_HAVE_PEER)
  const auto times = Alternate(
      3, [&] { return TimeService(streams, rounds, payload, Mix::Alternate, 1); },
      [&] { return TimePeer(streams, rounds, payload, Mix::Alternate); });
  report.Add("pipeline_ns_per_packet", times.first / packets * 1e9);
  report.Add("peer_ns_per_packet", times.second / packets * 1e9);
  report.Add("pipeline_over_peer", times.first / times.second);
#else
  const double seconds = TimeService(streams, rounds, payload, Mix::Alternate, 1);
  report.Add("pipeline_ns_per_packet", seconds / packets * 1e9);
#endif
}

void MeasureContention(Report& report) {
  const uint32_t streams = 512;
  const uint64_t rounds = Scaled(300);
  const uint32_t payload = 1024;
  const double packets = static_cast<double>(PacketsOf(streams, rounds, Mix::Alternate));
  const auto times = Alternate(
      3, [&] { return TimeService(streams, rounds, payload, Mix::Alternate, 1); },
      [&] { return TimeService(streams, rounds, payload, Mix::Alternate, 8); });
  report.Add("one_producer_packets_per_second", packets / times.first);
  report.Add("eight_producers_packets_per_second", packets / times.second);
  report.Add("eight_over_one_throughput", times.first / times.second);
}

void MeasureScaling(Report& report) {
  // A fixed total, so that the only difference is how many streams share it.
  // 300,000 packets give each video stream at 10,000 streams one group of
  // 30, as the same load at one stream makes 10,000 groups.
  const uint64_t total = Scaled(300000);
  const uint32_t payload = 200;
  const uint32_t counts[] = {1, 100, 10000};
  struct Load {
    const char* name;
    Mix mix;
  };
  const Load loads[] = {{"mixed", Mix::Both}, {"video", Mix::VideoOnly}};
  for (const Load& load : loads) {
    // Rounds over every count in turn, so that a slow moment of the machine
    // falls on all counts alike instead of on one.
    std::vector<std::vector<double>> costs(std::size(counts));
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(counts); ++i) {
        const uint32_t streams = counts[i];
        const uint64_t perStream = load.mix == Mix::Both ? 2 : 1;
        const uint64_t rounds = std::max<uint64_t>(total / (streams * perStream), 1);
        const double packets = static_cast<double>(PacketsOf(streams, rounds, load.mix));
        costs[i].push_back(TimeService(streams, rounds, payload, load.mix, 1) /
                           packets * 1e9);
      }
    }
    const double one = Median(costs.front());
    for (size_t i = 0; i < std::size(counts); ++i) {
      report.Add(std::string("scaling_") + load.name + "_ns_per_packet_at_" +
                     std::to_string(counts[i]),
                 Median(costs[i]));
    }
    report.Add(std::string("scaling_") + load.name + "_10000_over_1",
               Median(costs.back()) / one);
  }
}

double Percentile(std::vector<uint64_t> values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1,
                             static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return static_cast<double>(values[at]);
}

// 200 streams of one kind, each paced at its own rate and phase, from a few
// producer threads that sleep until each packet is due; the other kind idle.
void MeasureLatency(Report& report, const char* name, uint8_t kind,
                    uint32_t perSecond) {
  const uint32_t streams = 200;
  const uint32_t producers = 4;
  const double seconds = quick ? 0.3 : 2.0;
  const uint64_t rounds = static_cast<uint64_t>(seconds * perSecond);
  const auto period = std::chrono::nanoseconds(1000000000 / perSecond);
  RunningService running(streams, true);
  // Let the worker reach its idle wait before the first packet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(5);
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      PacketStamper packet(1024);
      for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
        for (uint32_t index = p; index < streams; index += producers) {
          // Phases spread the streams evenly over the period.
          std::this_thread::sleep_until(start + period * (sequence - 1) +
                                        period * index / streams);
          packet.Prepare(kind, index, MakeStreamId(index), sequence,
                         kind == VideoKind && sequence % KeyFrameInterval == 1);
          packet.StampTime(NowNanoseconds());
          PushRetrying(running.service, packet.Get());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running.observer.WaitFor(rounds * streams);
  const std::vector<uint64_t>& latencies = running.observer.Latencies();
  const struct {
    const char* label;
    double fraction;
  } levels[] = {{"p50", 0.50}, {"p75", 0.75}, {"p90", 0.90}, {"p95", 0.95},
                {"p99", 0.99}, {"p99.9", 0.999}, {"max", 1.0}};
  for (const auto& level : levels) {
    report.Add(std::string("latency_") + name + "_" + level.label + "_ms",
               Percentile(latencies, level.fraction) / 1e6);
  }
  report.Add(std::string("latency_") + name + "_samples", static_cast<double>(latencies.size()));
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void MeasureIdle(Report& report) {
  const double idleSeconds = quick ? 0.3 : 2.0;
  {
    RunningService running(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    report.Add("idle_cpu_percent_of_core", cpu / SecondsSince(start) * 100);
  }
  std::vector<double> stops;
  for (int i = 0; i < 20; ++i) {
    RunningService running(1);
    // Long enough for the worker to be asleep on its idle wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point start = Clock::now();
    running.service.Stop();
    stops.push_back(SecondsSince(start) * 1e6);
  }
  report.Add("idle_stop_us", Median(stops));
}

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void MeasureMemory(Report& report) {
  const uint32_t streams = 100;
  const uint64_t rounds = 100;  // 10,000 packets, all of them buffered
  const uint32_t payload = 1024;
  RunningService running(streams);
  const double before = HeapInUse();
  uint64_t packetBytes = 0;
  // No key frame: every packet stays in its stream's first group.
  PacketStamper packet(payload);
  for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
    for (uint32_t index = 0; index < streams; ++index) {
      packet.Prepare(VideoKind, index, MakeStreamId(index), sequence, false);
      PushRetrying(running.service, packet.Get());
      packetBytes += packet.Size();
    }
  }
  running.observer.WaitFor(streams * rounds);
  const double held = HeapInUse() - before;
  report.Add("memory_overhead_bytes_per_packet",
             (held - static_cast<double>(packetBytes)) / static_cast<double>(streams * rounds));
}

}  // namespace
}  // namespace Bench
}  // namespace Halvex

int main(int argc, char** argv) {
  using namespace Halvex::Bench;
  std::vector<std::string> figures;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else {
      figures.push_back(arg);
    }
  }
  auto wanted = [&](const char* name) {
    return figures.empty() || std::find(figures.begin(), figures.end(), name) != figures.end();
  };
  Report report;
  report.Add("cores", std::thread::hardware_concurrency());
  if (wanted("memory")) MeasureMemory(report);  // first, on a fresh heap
  if (wanted("pipeline")) MeasurePipeline(report);
  if (wanted("contention")) MeasureContention(report);
  if (wanted("scaling")) MeasureScaling(report);
  if (wanted("latency")) {
    MeasureLatency(report, "video", Halvex::VideoKind, 30);
    MeasureLatency(report, "audio", Halvex::AudioKind, 50);
  }
  if (wanted("idle")) MeasureIdle(report);
  report.Print();
  return 0;
}
