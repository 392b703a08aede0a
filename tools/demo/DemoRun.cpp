/*
 * Carries out one run from creating the service to the finished summary. Execute starts the
 * service with the observer attached, gives the parts one common start and end time, and hands
 * over to RunThreads, which runs the producers and the joiners on their own threads while the
 * calling thread reports progress. Once the producers have ended, it waits for the accepted
 * packets to come out, measures the heap and stops everything. Only then does Summarise gather the
 * parts' counters and run the checks.
 */
#include "DemoRun.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "DemoJoiners.h"
#include "DemoObserver.h"
#include "DemoProducers.h"
#include "Halvex/LiveMediaService.h"

namespace Halvex {
namespace Demo {
namespace {

constexpr auto DrainLimit = std::chrono::seconds(10);

// The heap the process holds now: in use from the arenas, and mapped.
uint64_t HeapInUse() {
  // mallinfo2 has size_t fields where mallinfo has int, so heaps beyond 2 GiB are still counted
  // correctly. Large blocks are mapped outside the arenas, hence the second term.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

class Run {
 public:
  explicit Run(const DemoOptions& options)
      : options_(options),
        producers_(options, service_),
        observer_(producers_, options.checkEvery),
        joiners_(options, service_, producers_, observer_) {}

  DemoSummary Execute(
      const std::function<void(const ProgressSample&)>& progress);

 private:
  // Pushes and follows for the run's seconds; false if the service did not
  // hand on every accepted packet within DrainLimit of the producers' end.
  bool RunThreads(const std::function<void(const ProgressSample&)>& progress,
                  Clock::time_point& pushEnd, Clock::time_point& drainEnd);
  bool CaughtUp() const;
  ProgressSample Sample(double elapsed);
  DemoSummary Summarise() const;

  // The heap before the first push and once everything was forwarded, and
  // what the video groups held then.
  uint64_t heapAtStart_ = 0;
  uint64_t heapAtEnd_ = 0;
  int64_t bufferedPackets_ = 0;
  int64_t bufferedBytes_ = 0;
  // Running totals at the last progress line.
  struct Totals {
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t refused = 0;
    uint64_t joins = 0;
    LatencyHistogram::Counts latency;
  };

  // Held by reference, so the options must outlive the run. The order of the members below
  // matters: each part takes references to earlier ones, and destruction in reverse order ends the
  // service last of them.
  const DemoOptions& options_;
  LiveMediaService service_;
  DemoProducers producers_;
  DemoObserver observer_;
  DemoJoiners joiners_;
  Clock::time_point start_;
  Clock::time_point end_;
  // Starts at zero, so the first progress line counts everything since the start.
  Totals last_;
};

// Compares each kind by itself, so a surplus in one cannot hide a shortage in the other. The
// answer is final only once the producers have stopped adding to the accepted count.
bool Run::CaughtUp() const {
  for (StreamKind kind : Kinds) {
    if (observer_.Delivered(kind) <
        producers_.Total(&ProducerCounters::accepted, kind)) {
      return false;
    }
  }
  return true;
}

ProgressSample Run::Sample(double elapsed) {
  Totals now;
  uint64_t acceptedBytes = 0;
  uint64_t deliveredBytes = 0;
  for (StreamKind kind : Kinds) {
    now.in += producers_.Total(&ProducerCounters::accepted, kind);
    now.refused += producers_.Total(&ProducerCounters::refused, kind);
    now.out += observer_.Delivered(kind);
    now.latency.Add(observer_.Latency(kind));
    acceptedBytes += producers_.Total(&ProducerCounters::acceptedBytes, kind);
    deliveredBytes += observer_.DeliveredBytes(kind);
  }
  now.joins = joiners_.Joins();

  ProgressSample sample;
  sample.elapsedSeconds = elapsed;
  sample.inPerSecond = now.in - last_.in;
  sample.outPerSecond = now.out - last_.out;
  sample.refusedPerSecond = now.refused - last_.refused;
  sample.joinsPerSecond = now.joins - last_.joins;
  sample.latency = now.latency.Since(last_.latency);
  // The counters are read one after another while the threads run, so delivered bytes can be ahead
  // of accepted bytes. With 1000 accepted and 1200 delivered the unsigned difference wraps, and
  // the cast turns it into -200. The sum is then held at 0 or above.
  const int64_t inFlight = static_cast<int64_t>(acceptedBytes - deliveredBytes);
  const int64_t held = observer_.GroupBytes() + inFlight;
  sample.heldBytes = held < 0 ? 0 : static_cast<uint64_t>(held);
  last_ = now;
  return sample;
}

DemoSummary Run::Summarise() const {
  DemoSummary summary;
  for (StreamKind kind : Kinds) {
    KindSummary& out = kind == VideoKind ? summary.video : summary.audio;
    out.offered = producers_.Offered(kind);
    out.pushed = producers_.Total(&ProducerCounters::pushed, kind);
    out.accepted = producers_.Total(&ProducerCounters::accepted, kind);
    out.refused = producers_.Total(&ProducerCounters::refused, kind);
    out.refusals = producers_.Refusals(kind);
    out.delivered = observer_.Delivered(kind);
    out.reordered = observer_.Reordered(kind);
    out.corrupt = observer_.Corrupt(kind);
    out.checkedInFull = observer_.CheckedInFull(kind);
    out.latency = observer_.Latency(kind);
    for (uint32_t i = 0; i < producers_.StreamCount(kind); ++i) {
      const uint64_t accepted = producers_.Accepted(kind, i);
      const uint64_t forwarded = observer_.Forwarded(kind, i);
      // Counted stream by stream, since totals can cancel out: with 10 accepted in each of two
      // streams and 8 and 12 forwarded, the totals agree, yet 2 packets are lost.
      if (accepted > forwarded) out.lost += accepted - forwarded;
    }
  }
  summary.misshapenGroups = observer_.Misshapen();
  summary.unchangedCalls = observer_.Unchanged();
  summary.joiners = joiners_.Summarise();
  summary.scheduleSeconds =
      std::chrono::duration<double>(end_ - start_).count();
  // Needs the counts and the joiners' figures filled in above, because the checks read them from
  // the summary.
  summary.failures = FailedChecks(options_, summary);

  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Linux gives ru_maxrss in KiB. If the call fails, the field stays 0.
    summary.peakResidentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  }
  return summary;
}

bool Run::RunThreads(const std::function<void(const ProgressSample&)>& progress,
                     Clock::time_point& pushEnd, Clock::time_point& drainEnd) {
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < options_.producers; ++p) {
    // p is captured by value because the loop changes it while the new thread may not have read it
    // yet.
    producers.emplace_back([this, p] { producers_.Produce(p); });
  }
  std::thread joinerThread([this] { joiners_.Loop(); });

  for (uint32_t second = 1; second <= options_.seconds; ++second) {
    // Waits for a fixed point in time, not for a span, so the time spent in progress does not add
    // up: a call that takes 30 ms leaves the next line on schedule.
    std::this_thread::sleep_until(start_ + std::chrono::seconds(second));
    progress(Sample(second));
  }
  // The joins make the accepted counts final. Checked earlier, CaughtUp could be true just before
  // another packet was accepted.
  for (std::thread& producer : producers) producer.join();
  pushEnd = Clock::now();

  // Everything accepted should come out; give the worker time to finish.
  bool drained = CaughtUp();
  while (!drained && Clock::now() - pushEnd < DrainLimit) {
    // The 1 ms poll also sets how finely the drain time is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drained = CaughtUp();
  }
  drainEnd = Clock::now();
  // Everything accepted is forwarded: what the heap gained since the start
  // is the groups the service buffers, with every structure and cache.
  heapAtEnd_ = HeapInUse();
  bufferedPackets_ = observer_.GroupPackets();
  bufferedBytes_ = observer_.GroupBytes();

  // The heap and group figures above are read while the service still runs. The joiner thread must
  // be joined before returning, since destroying a joinable std::thread ends the process, and
  // Summarise reads the joiners' results afterwards.
  service_.Stop();
  joiners_.Finish();
  joinerThread.join();
  return drained;
}

DemoSummary Run::Execute(
    const std::function<void(const ProgressSample&)>& progress) {
  // On failure the summary holds this one message and zeros elsewhere, so Ok() is false and no
  // thread was started.
  if (service_.Create() != Ok) {
    DemoSummary summary;
    summary.failures.push_back("the service could not be created");
    return summary;
  }
  service_.SetObserver(&observer_);
  if (service_.Start() != Ok) {
    service_.SetObserver(nullptr);
    service_.Destroy();
    DemoSummary summary;
    summary.failures.push_back("the service's worker did not start");
    return summary;
  }
  // A little ahead, so that every thread is up before the first packet.
  start_ = Clock::now() + std::chrono::milliseconds(20);
  end_ = start_ + std::chrono::seconds(options_.seconds);
  producers_.SetUp(start_, end_);
  observer_.SetUp();
  joiners_.SetUp(start_, end_);
  // Read after the parts' SetUp calls, so what they allocated there is in both readings and drops
  // out of the growth.
  heapAtStart_ = HeapInUse();

  Clock::time_point pushEnd;
  Clock::time_point drainEnd;
  const bool drained = RunThreads(progress, pushEnd, drainEnd);
  service_.SetObserver(nullptr);
  service_.Destroy();

  DemoSummary summary = Summarise();
  summary.drained = drained;
  summary.pushSeconds = std::chrono::duration<double>(pushEnd - start_).count();
  summary.drainSeconds =
      std::chrono::duration<double>(drainEnd - pushEnd).count();
  // Both sides are cast before subtracting because the heap may have shrunk, which gives a
  // negative growth and not a huge unsigned one.
  summary.heapGrowthBytes =
      static_cast<int64_t>(heapAtEnd_) - static_cast<int64_t>(heapAtStart_);
  summary.bufferedPackets = bufferedPackets_ < 0 ? 0 : bufferedPackets_;
  summary.bufferedBytes = bufferedBytes_ < 0 ? 0 : bufferedBytes_;
  if (!drained) {
    summary.failures.push_back(
        "accepted packets still not forwarded " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(DrainLimit)
                .count()) +
        " s after the producers stopped");
  }
  return summary;
}

}  // namespace

// The options are used by reference for the whole call, and progress must hold a callable. It must
// not throw, because the running threads would then be destroyed unjoined.
DemoSummary RunDemo(
    const DemoOptions& options,
    const std::function<void(const ProgressSample&)>& progress) {
  // Large: a run holds every stream's state; keep it off the stack.
  auto run = std::make_unique<Run>(options);
  return run->Execute(progress);
}

}  // namespace Demo
}  // namespace Halvex
