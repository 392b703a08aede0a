// livemedia-load: the service under whole loads beside its peers. Every
// figure is taken several times in one process, its variants interleaved
// (and their order rotated) within each repetition, so that a slow moment of
// a shared machine falls on all variants alike; a ratio is formed within a
// repetition, and run_benchmarks.py reports the median and quartiles of the
// repetitions.
//
//   livemedia-load [--quick] [--repetitions N] [--pin] [figure...]
//
// figures: handoff push observer scaling latency idle memory churn (default:
// all).
// Prints one JSON object: the parameters, the load average around each
// figure, and each figure's values, one per repetition. --quick shrinks
// every load, for a smoke run.

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "HandOffPeers.h"
#include "Workload.h"

namespace Halvex {
namespace Bench {
namespace {

struct Options {
  bool quick = false;
  int repetitions = 9;
  // Off by default: on a machine shared with other work a pinned thread
  // cannot move off a CPU that the other work takes, which widened the
  // spread of the 8-producer figures instead of narrowing it.
  bool pin = false;
};

Options options;

uint64_t Scaled(uint64_t full) {
  return options.quick ? std::max<uint64_t>(full / 20, 1) : full;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The JSON output: each figure's values in repetition order, kept in the
// order the figures were first added.
class Report {
 public:
  void Add(const std::string& name, double value) {
    Series(figures_, name).push_back(value);
  }
  void Parameter(const std::string& name, double value) {
    Series(parameters_, name) = {value};
  }
  // The 1-minute load average before and after figure group `group`.
  void Load(const std::string& group, double before, double after) {
    Series(load_, group) = {before, after};
  }

  void Print() const {
    std::printf("{\n");
    PrintSection("parameters", parameters_, false, ",");
    PrintSection("load_average", load_, true, ",");
    PrintSection("figures", figures_, true, "");
    std::printf("}\n");
  }

 private:
  using Table = std::vector<std::pair<std::string, std::vector<double>>>;

  static std::vector<double>& Series(Table& table, const std::string& name) {
    for (auto& entry : table) {
      if (entry.first == name) return entry.second;
    }
    table.emplace_back(name, std::vector<double>());
    return table.back().second;
  }

  static void PrintSection(const char* title, const Table& table, bool lists,
                           const char* after) {
    std::printf(" \"%s\": {\n", title);
    for (size_t i = 0; i < table.size(); ++i) {
      std::string values;
      for (double value : table[i].second) {
        values += (values.empty() ? "" : ", ") + Number(value);
      }
      std::printf("  \"%s\": %s%s%s%s\n", table[i].first.c_str(),
                  lists ? "[" : "", values.c_str(), lists ? "]" : "",
                  i + 1 < table.size() ? "," : "");
    }
    std::printf(" }%s\n", after);
  }

  Table parameters_;
  Table load_;
  Table figures_;
};

// What one variant took over a repetition: its seconds and how many units
// of work (packets, calls) they bought.
struct Timed {
  double seconds = 0;
  double units = 0;
  double PerSecond() const { return units / seconds; }
  double NanosecondsEach() const { return seconds / units * 1e9; }
};

// Runs `once` (which returns the seconds of one run of `units` units) until
// at least `least` seconds have passed, so that a fast variant is not timed
// over a span as short as the noise of starting its threads.
Timed AtLeast(double least, double units, const std::function<double()>& once) {
  Timed total;
  do {
    total.seconds += once();
    total.units += units;
  } while (total.seconds < least);
  return total;
}

// One repetition of a figure: each variant's time in every slice.
class Repetition {
 public:
  explicit Repetition(std::vector<std::vector<Timed>> slices)
      : slices_(std::move(slices)), totals_(slices_.front().size()) {
    for (const std::vector<Timed>& slice : slices_) {
      for (size_t i = 0; i < slice.size(); ++i) {
        totals_[i].seconds += slice[i].seconds;
        totals_[i].units += slice[i].units;
      }
    }
  }

  // Variant `i` over all slices.
  const Timed& operator[](size_t i) const { return totals_[i]; }
  size_t size() const { return totals_.size(); }

  // The median over the slices of a ratio of variants within one slice.
  // A burst of other work that hits one slice moves this median little,
  // where it would move a ratio of totals.
  double SliceMedian(
      const std::function<double(const std::vector<Timed>&)>& ratio) const {
    std::vector<double> ratios;
    for (const std::vector<Timed>& slice : slices_)
      ratios.push_back(ratio(slice));
    return Median(ratios);
  }

 private:
  std::vector<std::vector<Timed>> slices_;
  std::vector<Timed> totals_;
};

// Each repetition runs `slices` rounds; each round runs every variant once,
// starting one further along the list each round, so that no variant always
// runs first or right after the same other one, and a slow spell of a shared
// machine falls on every variant alike.
void Interleave(int repetitions, int slices,
                const std::vector<std::function<Timed()>>& variants,
                const std::function<void(const Repetition&)>& record) {
  const size_t count = variants.size();
  size_t turn = 0;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    std::vector<std::vector<Timed>> times(static_cast<size_t>(slices),
                                          std::vector<Timed>(count));
    for (int slice = 0; slice < slices; ++slice, ++turn) {
      for (size_t k = 0; k < count; ++k) {
        const size_t which = (turn + k) % count;
        times[static_cast<size_t>(slice)][which] = variants[which]();
      }
    }
    record(Repetition(std::move(times)));
  }
}

// Per-slice ratios of two variants: throughput of `a` over `b`, cost of `a`
// over `b`.
std::function<double(const std::vector<Timed>&)> Faster(size_t a, size_t b) {
  return [a, b](const std::vector<Timed>& t) {
    return t[a].PerSecond() / t[b].PerSecond();
  };
}
std::function<double(const std::vector<Timed>&)> Costlier(size_t a, size_t b) {
  return [a, b](const std::vector<Timed>& t) {
    return t[a].NanosecondsEach() / t[b].NanosecondsEach();
  };
}

// Seconds from the first push until the observer has seen every packet,
// with `producers` threads sharing the streams (pinned as HandOffLoad says).
double TimeService(const HandOffLoad& load) {
  RunningService running(load.streams);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < load.producers; ++p) {
    threads.emplace_back([&, p] {
      if (load.pin) PinCurrentThread(p + 1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      ProduceRoundRobin(
          p, load.producers, load.streams, load.rounds, load.payload, load.mix,
          [&](Stream* packet) { PushRetrying(running.service, packet); });
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  running.observer.WaitFor(PacketsOf(load.streams, load.rounds, load.mix));
  const double seconds = SecondsSince(start);
  for (std::thread& thread : threads) thread.join();
  return seconds;
}

// Where the threads of a placed load run: the producers on CPUs 1 to 8 of
// those the process may use (HandOffLoad::pin), and the consumer or the
// service's worker, which inherits the affinity of the thread that starts
// it, on CPU 0. Restores the caller's affinity when it ends.
class PlacedConsumer {
 public:
  explicit PlacedConsumer(bool pin) : pinned_(pin) {
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    if (pinned_) PinCurrentThread(0);
  }
  ~PlacedConsumer() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }

 private:
  const bool pinned_;
  cpu_set_t saved_;
};

// The service, the ring peer and the queue peer, each with one producer and
// with eight, on one load: 2,000 streams, video and audio alternating,
// 1.2 KiB payloads.
void MeasureHandOff(Report& report) {
  HandOffLoad load{2000, Scaled(30), 1229, Mix::Alternate, 1, options.pin};
  const uint32_t many = 8;
  const int slices = 7;
  const double least = options.quick ? 0.005 : 0.05;
  // A run shorter than this is timed mostly by how soon the scheduler
  // starts its threads; a fast variant gets more rounds per run.
  const double shortest = options.quick ? 0.002 : 0.02;
  report.Parameter("handoff_streams", load.streams);
  report.Parameter("handoff_payload", load.payload);
  report.Parameter("handoff_producers", many);
  report.Parameter("handoff_pinned", load.pin ? 1 : 0);
  report.Parameter("handoff_slices", slices);
  report.Parameter("handoff_least_run_ms", shortest * 1e3);
  auto variant = [&](const char* name, double (*time)(const HandOffLoad&),
                     uint32_t producers) {
    HandOffLoad varied = load;
    varied.producers = producers;
    {
      PlacedConsumer placed(load.pin);
      while (time(varied) < shortest && varied.rounds < load.rounds * 256)
        varied.rounds *= 2;
    }
    const double packets = static_cast<double>(
        PacketsOf(varied.streams, varied.rounds, varied.mix));
    report.Parameter(std::string("handoff_") + name + "_packets_per_run",
                     packets);
    return [varied, packets, least, time] {
      PlacedConsumer placed(varied.pin);
      return AtLeast(least, packets, [&] { return time(varied); });
    };
  };
  std::vector<std::function<Timed()>> variants = {
      variant("service_1", TimeService, 1),
      variant("service_8", TimeService, many),
      variant("ring_1", TimeRingPeer, 1),
      variant("ring_8", TimeRingPeer, many),
  };
  const bool queue = HaveQueuePeer();
  if (queue) {
    variants.push_back(variant("queue_1", TimeQueuePeer, 1));
    variants.push_back(variant("queue_8", TimeQueuePeer, many));
  }
  Interleave(options.repetitions, slices, variants, [&](const Repetition& t) {
    report.Add("one_producer_packets_per_second", t[0].PerSecond());
    report.Add("eight_producers_packets_per_second", t[1].PerSecond());
    report.Add("ring_one_producer_packets_per_second", t[2].PerSecond());
    report.Add("ring_eight_producers_packets_per_second", t[3].PerSecond());
    report.Add("eight_over_one_throughput", t.SliceMedian(Faster(1, 0)));
    report.Add("eight_over_ring_eight_throughput", t.SliceMedian(Faster(1, 3)));
    report.Add("ring_eight_over_one_throughput", t.SliceMedian(Faster(3, 2)));
    report.Add("pipeline_ns_per_packet", t[0].NanosecondsEach());
    if (queue) {
      report.Add("queue_one_producer_packets_per_second", t[4].PerSecond());
      report.Add("queue_eight_producers_packets_per_second", t[5].PerSecond());
      report.Add("peer_ns_per_packet", t[4].NanosecondsEach());
      report.Add("pipeline_over_peer", t.SliceMedian(Costlier(0, 4)));
      report.Add("eight_over_queue_eight_throughput",
                 t.SliceMedian(Faster(1, 5)));
    }
  });
}

// Keeps the compiler from dropping an allocation whose bytes nobody reads.
inline void Escape(void* pointer) {
  asm volatile("" : : "r"(pointer) : "memory");
}

// Seconds of `count` bare allocate-copy-releases of one packet's bytes.
double TimeCopyFloor(const PacketStamper& source, uint64_t count) {
  const uint32_t size = source.Size();
  const void* bytes = const_cast<PacketStamper&>(source).Get();
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char* copy = new unsigned char[size];
    std::memcpy(copy, bytes, size);
    Escape(copy);
    delete[] copy;
  }
  return SecondsSince(start);
}

// Seconds of `count` accepted PushStream calls of one producer thread: 64
// streams in turn, video and audio alternating, while the worker drains them; a
// refusal is retried and its time counted. The drain after the last push is
// the worker's share, not intake's, and is left out.
double TimePush(uint32_t payload, uint64_t count, uint64_t* refusalsSeen) {
  const uint32_t streams = 64;
  RunningService running(streams);
  PacketStamper packet(payload);
  std::vector<StreamId> ids;
  for (uint32_t i = 0; i < streams; ++i) ids.push_back(MakeStreamId(i));
  std::vector<uint64_t> sequence(streams, 0);
  uint32_t index = 0;
  uint64_t refusals = 0;
  auto pushOne = [&] {
    const uint64_t next = ++sequence[index];
    const uint8_t kind = index % 2 == 0 ? VideoKind : AudioKind;
    packet.Prepare(kind, index, ids[index], next,
                   kind == VideoKind && next % KeyFrameInterval == 1);
    refusals += PushRetrying(running.service, packet.Get());
    if (++index == streams) index = 0;
  };
  // Warm: every stream known, the worker awake.
  const uint64_t warm = streams * 4;
  for (uint64_t i = 0; i < warm; ++i) pushOne();
  refusals = 0;
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) pushOne();
  const double seconds = SecondsSince(start);
  running.observer.WaitFor(warm + count);
  *refusalsSeen += refusals;
  return seconds;
}

// One producer's PushStream against the floor of the same bytes, at three
// payload sizes, floor and push interleaved.
void MeasurePush(Report& report) {
  const uint32_t sizes[] = {200, 1229, 16384};
  const uint64_t pushes = Scaled(4000);
  const uint64_t floors = Scaled(40000);
  const int slices = 9;
  const double least = options.quick ? 0.002 : 0.02;
  report.Parameter("push_streams", 64);
  report.Parameter("push_slices", slices);
  for (uint32_t size : sizes) {
    PacketStamper source(size);
    uint64_t refusals = 0;
    const std::string name = "push_" + std::to_string(size);
    Interleave(
        options.repetitions, slices,
        {[&] {
           return AtLeast(least, floors,
                          [&] { return TimeCopyFloor(source, floors); });
         },
         [&] {
           return AtLeast(least, pushes,
                          [&] { return TimePush(size, pushes, &refusals); });
         }},
        [&](const Repetition& t) {
          report.Add(name + "_over_floor", t.SliceMedian(Costlier(1, 0)));
          report.Add(name + "_ns", t[1].NanosecondsEach());
          report.Add("floor_" + std::to_string(size) + "_ns",
                     t[0].NanosecondsEach());
          report.Add(name + "_refusals_per_push",
                     static_cast<double>(refusals) / t[1].units);
          refusals = 0;
        });
  }
}

constexpr uint32_t ObserverStreams = 2048;

// An observer that takes `delay` per callback while `slow` is set, as a
// host that writes to slow viewers from its callback would.
class SwitchableObserver final : public LiveMediaServiceObserver {
 public:
  int OnVideoStream(const StreamId&, StreamList&) override { return Wait(); }
  int OnAudioStream(const StreamId&, StreamList&) override { return Wait(); }
  std::atomic<bool> slow{false};

 private:
  int Wait() {
    if (slow.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
};

// Every call's nanoseconds, and how many were accepted, over a repetition.
struct PushCalls {
  std::vector<double> nanoseconds;
  uint64_t accepted = 0;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(
      values.size() - 1,
      static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(),
                   values.begin() + static_cast<std::ptrdiff_t>(at),
                   values.end());
  return values[at];
}

// The cost of each PushStream call, accepted or refused, from one producer
// while the observer takes 1 ms per callback (`slow`) or nothing. The
// streams are many and the packets few enough that no stream reaches its
// cap even if the worker drains nothing; a call that waits for a callback
// shows as a slow call. Bounded in time: a call that blocks for every
// callback would otherwise stretch the run to seconds.
Timed TimePushCalls(bool slow, PushCalls& calls) {
  const uint32_t streams = ObserverStreams;
  const uint64_t rounds = options.quick ? 8 : 40;
  const double limitSeconds = options.quick ? 0.1 : 0.5;
  SwitchableObserver observer;
  observer.slow = slow;
  LiveMediaService service;
  if (service.Create() != Ok) std::abort();
  service.SetObserver(&observer);
  if (service.Start() != Ok) std::abort();
  uint64_t made = 0;
  const Clock::time_point start = Clock::now();
  struct Done {};
  try {
    ProduceRoundRobin(
        0, 1, streams, rounds, 1229, Mix::Alternate, [&](Stream* packet) {
          const Clock::time_point before = Clock::now();
          const int result = service.PushStream(packet);
          const Clock::time_point after = Clock::now();
          if (result != Ok && result != QueueFull) {
            std::fprintf(stderr, "PushStream answered %d\n", result);
            std::abort();
          }
          calls.accepted += result == Ok;
          ++made;
          calls.nanoseconds.push_back(
              std::chrono::duration<double, std::nano>(after - before).count());
          if (std::chrono::duration<double>(after - start).count() >
              limitSeconds)
            throw Done{};
        });
  } catch (const Done&) {
  }
  const double seconds = SecondsSince(start);
  observer.slow = false;  // let the worker finish its pass at once
  service.Stop();
  service.SetObserver(nullptr);
  service.Destroy();
  return {seconds, static_cast<double>(made)};
}

void MeasureSlowObserver(Report& report) {
  const int slices = 6;
  report.Parameter("observer_streams", ObserverStreams);
  report.Parameter("observer_delay_ms", 1);
  report.Parameter("observer_slices", slices);
  PushCalls calls[2];
  Interleave(options.repetitions, slices,
             {[&] { return TimePushCalls(false, calls[0]); },
              [&] { return TimePushCalls(true, calls[1]); }},
             [&](const Repetition& t) {
               report.Add("slow_over_fast_observer_push",
                          t.SliceMedian(Costlier(1, 0)));
               report.Add("fast_observer_push_ns", t[0].NanosecondsEach());
               report.Add("slow_observer_push_ns", t[1].NanosecondsEach());
               report.Add("fast_observer_push_p99_us",
                          Percentile(calls[0].nanoseconds, 0.99) / 1e3);
               report.Add("slow_observer_push_p99_us",
                          Percentile(calls[1].nanoseconds, 0.99) / 1e3);
               report.Add("fast_observer_push_max_us",
                          Percentile(calls[0].nanoseconds, 1.0) / 1e3);
               report.Add("slow_observer_push_max_us",
                          Percentile(calls[1].nanoseconds, 1.0) / 1e3);
               report.Add("slow_observer_accepted_fraction",
                          static_cast<double>(calls[1].accepted) / t[1].units);
               calls[0] = PushCalls();
               calls[1] = PushCalls();
             });
}

void MeasureScaling(Report& report) {
  // A fixed total, so that the only difference is how many streams share it.
  // 100,000 packets give each video stream at 10,000 streams a third of a
  // group, as the same load at one stream makes 3,333 groups.
  const uint64_t total = Scaled(100000);
  const uint32_t payload = 200;
  const uint32_t counts[] = {1, 100, 10000};
  struct Shape {
    const char* name;
    Mix mix;
  };
  const Shape shapes[] = {{"mixed", Mix::Both}, {"video", Mix::VideoOnly}};
  const int slices = 5;
  report.Parameter("scaling_packets", static_cast<double>(total));
  report.Parameter("scaling_slices", slices);
  for (const Shape& shape : shapes) {
    std::vector<std::function<Timed()>> variants;
    for (uint32_t streams : counts) {
      variants.push_back([&, streams] {
        const uint64_t perStream = shape.mix == Mix::Both ? 2 : 1;
        const uint64_t rounds =
            std::max<uint64_t>(total / (streams * perStream), 1);
        const double packets =
            static_cast<double>(PacketsOf(streams, rounds, shape.mix));
        return Timed{
            TimeService({streams, rounds, payload, shape.mix, 1, false}),
            packets};
      });
    }
    const std::string prefix = std::string("scaling_") + shape.name;
    Interleave(options.repetitions, slices, variants, [&](const Repetition& t) {
      for (size_t i = 0; i < std::size(counts); ++i) {
        report.Add(prefix + "_ns_per_packet_at_" + std::to_string(counts[i]),
                   t[i].NanosecondsEach());
      }
      report.Add(prefix + "_10000_over_1",
                 t.SliceMedian(Costlier(t.size() - 1, 0)));
    });
  }
}

// 200 streams of one kind, each paced at its own rate and phase, from a few
// producer threads that sleep until each packet is due; the other kind idle.
// Returns the push-to-observer latencies in nanoseconds.
std::vector<double> PacedLatencies(uint8_t kind, uint32_t perSecond) {
  const uint32_t streams = 200;
  const uint32_t producers = 4;
  const double seconds = options.quick ? 0.3 : 1.0;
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
  return std::vector<double>(latencies.begin(), latencies.end());
}

void MeasureLatency(Report& report) {
  report.Parameter("latency_streams", 200);
  report.Parameter("latency_video_rate", 30);
  report.Parameter("latency_audio_rate", 50);
  report.Parameter("latency_seconds", options.quick ? 0.3 : 1.0);
  const struct {
    const char* label;
    double fraction;
  } levels[] = {{"p50", 0.50}, {"p75", 0.75},    {"p90", 0.90}, {"p95", 0.95},
                {"p99", 0.99}, {"p99.9", 0.999}, {"max", 1.0}};
  std::vector<double> samples[2];
  Interleave(options.repetitions, 1,
             {[&] {
                samples[0] = PacedLatencies(VideoKind, 30);
                return Timed();
              },
              [&] {
                samples[1] = PacedLatencies(AudioKind, 50);
                return Timed();
              }},
             [&](const Repetition&) {
               const char* names[] = {"video", "audio"};
               for (int k = 0; k < 2; ++k) {
                 for (const auto& level : levels) {
                   report.Add(std::string("latency_") + names[k] + "_" +
                                  level.label + "_ms",
                              Percentile(samples[k], level.fraction) / 1e6);
                 }
                 report.Add(std::string("latency_") + names[k] + "_samples",
                            static_cast<double>(samples[k].size()));
               }
             });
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
  const double idleSeconds = options.quick ? 0.2 : 1.0;
  report.Parameter("idle_seconds", idleSeconds);
  for (int repetition = 0; repetition < options.repetitions; ++repetition) {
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
    for (int i = 0; i < 5; ++i) {
      RunningService running(1);
      // Long enough for the worker to be asleep on its idle wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const Clock::time_point start = Clock::now();
      running.service.Stop();
      stops.push_back(SecondsSince(start) * 1e6);
    }
    report.Add("idle_stop_us", Median(stops));
  }
}

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Heap bytes beyond the packets' own, per buffered packet, in two ways:
// - from a started service on, with 10,000 video packets of 1 KiB in 100
//   streams and no key frame, so every packet stays buffered;
// - from before the service exists, after 100 streams of 90 packets with a
//   key frame every 30, so that two groups per stream were released (into
//   whatever caches keep released copies) and the last 30 packets of each
//   stream stay buffered: this one counts every structure and cache.
void MeasureMemory(Report& report) {
  const uint32_t streams = 100;
  const uint32_t payload = 1024;
  const int repetitions = std::min(options.repetitions, 3);
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    {
      const uint64_t rounds = 100;
      RunningService running(streams);
      const double before = HeapInUse();
      uint64_t packetBytes = 0;
      PacketStamper packet(payload);
      for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
        for (uint32_t index = 0; index < streams; ++index) {
          packet.Prepare(VideoKind, index, MakeStreamId(index), sequence,
                         false);
          PushRetrying(running.service, packet.Get());
          packetBytes += packet.Size();
        }
      }
      running.observer.WaitFor(streams * rounds);
      const double held = HeapInUse() - before;
      report.Add("memory_overhead_bytes_per_packet",
                 (held - static_cast<double>(packetBytes)) /
                     static_cast<double>(streams * rounds));
    }
    {
      const uint64_t rounds = 3 * KeyFrameInterval;
      const double before = HeapInUse();
      RunningService running(streams);
      PacketStamper packet(payload);
      for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
        for (uint32_t index = 0; index < streams; ++index) {
          packet.Prepare(VideoKind, index, MakeStreamId(index), sequence,
                         sequence % KeyFrameInterval == 1);
          PushRetrying(running.service, packet.Get());
        }
      }
      running.observer.WaitFor(streams * rounds);
      const double buffered = static_cast<double>(streams * KeyFrameInterval);
      const double held = HeapInUse() - before;
      report.Add("memory_total_bytes_per_packet",
                 (held - buffered * packet.Size()) / buffered);
    }
  }
}

// A host that names every session anew: short streams, each a video key
// frame and an audio packet. Returns the heap's growth in bytes per stream
// from a warmed-up heap (after the first 1 %) to the end, once the worker
// has handed everything on; each stream is ended at once if `end` is set.
double ChurnGrowthPerStream(uint32_t streams, bool end) {
  const uint32_t warmUp = streams / 100;
  RunningService running(streams + 1);
  PacketStamper packet(200);
  double warmHeap = 0;
  for (uint32_t index = 0; index < streams; ++index) {
    if (index == warmUp) {
      running.observer.WaitFor(uint64_t{2} * index);
      warmHeap = HeapInUse();
    }
    const StreamId id = MakeStreamId(index);
    packet.Prepare(VideoKind, index, id, 1, true);
    PushRetrying(running.service, packet.Get());
    packet.Prepare(AudioKind, index, id, 1, false);
    PushRetrying(running.service, packet.Get());
    if (end && running.service.EndStream(id) != Ok) {
      std::fprintf(stderr, "livemedia-load: EndStream did not find a stream\n");
      std::exit(1);
    }
  }
  // A last stream of each kind queues behind every entry the churn left;
  // once both are shown, the worker has worked through the lot.
  const StreamId last = MakeStreamId(streams);
  packet.Prepare(VideoKind, streams, last, 1, true);
  PushRetrying(running.service, packet.Get());
  packet.Prepare(AudioKind, streams, last, 1, false);
  PushRetrying(running.service, packet.Get());
  running.observer.WaitFor(uint64_t{2} * streams + 2);
  running.service.EndStream(last);
  return (HeapInUse() - warmHeap) / static_cast<double>(streams - warmUp);
}

// With EndStream the heap must stay flat over a million streams; without
// it every stream kept its records and group until Stop (measured over
// fewer streams, to spare the machine's memory).
void MeasureChurn(Report& report) {
  const uint32_t streams = static_cast<uint32_t>(Scaled(1000000));
  const uint32_t unended = static_cast<uint32_t>(Scaled(100000));
  report.Parameter("churn_streams", streams);
  report.Parameter("churn_unended_streams", unended);
  const int repetitions = std::min(options.repetitions, 3);
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    const double ended = ChurnGrowthPerStream(streams, true);
    report.Add("churn_heap_growth_mib",
               ended * (streams - streams / 100) / (1024.0 * 1024.0));
    report.Add("churn_heap_growth_bytes_per_stream", ended);
    report.Add("churn_unended_heap_growth_bytes_per_stream",
               ChurnGrowthPerStream(unended, false));
  }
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
      options.quick = true;
    } else if (arg == "--pin") {
      options.pin = true;
    } else if (arg == "--repetitions" && i + 1 < argc) {
      options.repetitions = std::atoi(argv[++i]);
      if (options.repetitions < 1) {
        std::fprintf(stderr, "--repetitions needs a count of at least 1\n");
        return 2;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr,
                   "usage: livemedia-load [--quick] [--repetitions N] [--pin] "
                   "[figure...]\n");
      return 2;
    } else {
      figures.push_back(arg);
    }
  }
  const struct {
    const char* name;
    void (*measure)(Report&);
  } groups[] = {
      {"memory", MeasureMemory},  // first, on a fresh heap
      {"churn", MeasureChurn},     {"handoff", MeasureHandOff},
      {"push", MeasurePush},       {"observer", MeasureSlowObserver},
      {"scaling", MeasureScaling}, {"latency", MeasureLatency},
      {"idle", MeasureIdle},
  };
  for (const std::string& figure : figures) {
    if (std::none_of(std::begin(groups), std::end(groups),
                     [&](const auto& group) { return figure == group.name; })) {
      std::fprintf(stderr, "unknown figure: %s\n", figure.c_str());
      return 2;
    }
  }
  Report report;
  report.Parameter("cores", std::thread::hardware_concurrency());
  report.Parameter("repetitions", options.repetitions);
  report.Parameter("quick", options.quick ? 1 : 0);
  for (const auto& group : groups) {
    if (!figures.empty() && std::find(figures.begin(), figures.end(),
                                      group.name) == figures.end()) {
      continue;
    }
    const double before = LoadAverage();
    group.measure(report);
    report.Load(group.name, before, LoadAverage());
  }
  report.Print();
  return 0;
}
