#include "DemoRun.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "DemoPackets.h"
#include "Halvex/HostKit/GroupFollower.h"
#include "Halvex/HostKit/JoinSplicer.h"
#include "Halvex/LiveMediaService.h"

namespace Halvex {
namespace Demo {
namespace {

using Clock = std::chrono::steady_clock;

// Frame types of the demo's video besides the key frame's first packet: a
// key frame's further packets must not start a group of their own.
constexpr uint16_t DeltaFrameType = 1;
constexpr uint16_t KeyFrameContinuationType = 3;
constexpr uint32_t KeyFrameScale = 4;  // a key frame's packets per delta's
constexpr auto ProducerTick = std::chrono::milliseconds(2);
constexpr auto DrainLimit = std::chrono::seconds(10);
enum Kind { Video = 0, Audio = 1 };

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

const char* ResultName(int result) {
  switch (result) {
    case Ok: return "Ok";
    case Failed: return "Failed";
    case OutOfMemory: return "OutOfMemory";
    case InvalidArgument: return "InvalidArgument";
    case QueueFull: return "QueueFull";
    case NotRunning: return "NotRunning";
    case StreamNotFound: return "StreamNotFound";
    case NoData: return "NoData";
    default: return "Unknown";
  }
}

StreamId NewStreamId() {
  StreamId id{};
  id.guid = CreateGuid();
  return id;
}

// A joiner's copy of one forwarded packet.
using PacketCopy = std::vector<unsigned char>;

// The live flow a joiner subscribed to; the fan-out lock guards its queue.
struct Subscriber {
  std::vector<PacketCopy> queue;
};

// One counter per kind, indexed by Kind.
using CounterPair = std::atomic<uint64_t>[2];

// What the producers write, one slot per thread so that none shares a line.
struct alignas(64) ProducerCounters {
  CounterPair pushed = {};
  CounterPair accepted = {};
  CounterPair acceptedBytes = {};
  CounterPair refused = {};
};

// Relaxed single-writer counter: the worker writes, the reporter reads.
void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by,
                std::memory_order_relaxed);
}

struct ProducedStream {
  StreamId id;
  uint32_t index = 0;
  uint64_t nextIdentity = 0;  // = packets accepted so far
  uint64_t frame = 0;
  Clock::time_point due;
  std::mt19937_64 sizes;
};

struct ObservedVideo {
  ObservedVideo() : follower(HostKit::IdentityAtHeaderOffset(IdentityOffset)) {}
  HostKit::GroupFollower follower;
  uint64_t delivered = 0;
  std::atomic<bool> seenKeyFrame{false};
  std::atomic<uint32_t> subscriberCount{0};
  std::vector<Subscriber*> subscribers;  // guarded by the fan-out lock
};

struct ObservedAudio {
  uint64_t nextIdentity = 0;
  uint64_t delivered = 0;
};

struct Joiner {
  Joiner() : splicer(HostKit::IdentityAtHeaderOffset(IdentityOffset)) {}
  uint32_t stream = 0;
  Clock::time_point at;
  bool joined = false;
  bool fetchFailed = false;
  uint64_t corrupt = 0;
  Subscriber subscriber;
  HostKit::JoinSplicer splicer;
};

class Run final : public LiveMediaServiceObserver {
 public:
  explicit Run(const DemoOptions& options) : options_(options) {}
  ~Run() = default;

  DemoSummary Execute(const std::function<void(const ProgressSample&)>& progress);

  int OnVideoStream(const StreamId& id, StreamList& group) override;
  int OnAudioStream(const StreamId& id, StreamList& packets) override;

 private:
  void SetUpStreams();
  void SetUpJoiners();
  void Produce(uint32_t producer);
  void PushVideoFrame(ProducedStream& stream, ProducerCounters& counters,
                      std::map<int, uint64_t>& refusals);
  void PushAudioPacket(ProducedStream& stream, ProducerCounters& counters,
                       std::map<int, uint64_t>& refusals);
  void Push(Kind kind, ProducedStream& stream, uint16_t frameType,
            uint32_t payload, ProducerCounters& counters,
            std::map<int, uint64_t>& refusals);
  uint32_t PayloadLength(ProducedStream& stream, uint32_t mean);

  // A packet the observer is shown: the stream it claims, checked.
  bool Belongs(const Stream& packet, Kind kind, uint32_t index,
               const StreamId& id) const;
  void Deliver(Kind kind, const Stream& packet, int64_t now);

  void JoinLoop();
  void Join(Joiner& joiner);
  void Drain(Joiner& joiner);

  ProgressSample Sample(double elapsed);
  uint64_t Total(CounterPair ProducerCounters::*field, Kind kind) const;
  DemoSummary Summarise();

  const DemoOptions& options_;
  LiveMediaService service_;
  std::vector<ProducedStream> producedVideo_;
  std::vector<ProducedStream> producedAudio_;
  std::unique_ptr<ProducerCounters[]> producerCounters_;
  std::vector<std::map<int, uint64_t>> refusals_[2];  // per producer
  Clock::time_point start_;
  Clock::time_point end_;

  // Written by the worker only.
  std::vector<ObservedVideo> observedVideo_;
  std::vector<ObservedAudio> observedAudio_;
  LatencyHistogram latency_[2];
  std::atomic<uint64_t> delivered_[2] = {};
  std::atomic<uint64_t> deliveredBytes_[2] = {};
  std::atomic<uint64_t> reordered_[2] = {};
  std::atomic<uint64_t> corrupt_[2] = {};
  std::atomic<uint64_t> misshapen_{0};
  std::atomic<uint64_t> unchanged_{0};
  std::atomic<int64_t> groupBytes_{0};

  // Taken by the worker inside observer calls, so never held by a thread
  // that calls into the service: the service lock comes first.
  std::mutex fanOut_;
  std::vector<Joiner> joiners_;
  std::atomic<uint64_t> joins_{0};
  std::mutex joinerControl_;
  std::condition_variable joinerWake_;
  bool joinersFinish_ = false;  // guarded by joinerControl_

  uint64_t lastIn_ = 0;
  uint64_t lastOut_ = 0;
  LatencyHistogram::Counts lastLatency_;
};

void Run::SetUpStreams() {
  const auto make = [&](std::vector<ProducedStream>& streams, uint32_t count,
                        uint64_t salt, std::chrono::nanoseconds period) {
    streams.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      ProducedStream& stream = streams[i];
      stream.id = NewStreamId();
      stream.index = i;
      stream.sizes.seed(options_.seed * 0x100000001B3ull + salt + i);
      // Spread the streams' first packets over one period, and their key
      // frames over a group's frames, as independent sources would be:
      // every stream's key frame on the same tick is a burst no platform
      // sees. A stream thus starts with a group that has no key frame.
      stream.due = start_ + period * i / count;
      stream.frame = stream.sizes() % options_.gop;
    }
  };
  make(producedVideo_, options_.videoStreams, 1ull << 40,
       std::chrono::nanoseconds(1000000000ull / options_.fps));
  make(producedAudio_, options_.audioStreams, 2ull << 40,
       std::chrono::nanoseconds(1000000000ull / options_.audioRate));
  observedVideo_ = std::vector<ObservedVideo>(options_.videoStreams);
  observedAudio_ = std::vector<ObservedAudio>(options_.audioStreams);
  producerCounters_ = std::make_unique<ProducerCounters[]>(options_.producers);
  refusals_[Video].resize(options_.producers);
  refusals_[Audio].resize(options_.producers);
}

void Run::SetUpJoiners() {
  std::mt19937_64 random(options_.seed ^ 0x5EED0F10111E5ull);
  const auto span = end_ - start_;
  joiners_ = std::vector<Joiner>(options_.joiners);
  for (Joiner& joiner : joiners_) {
    joiner.stream = static_cast<uint32_t>(random() % options_.videoStreams);
    // Within the middle of the run: late enough to find a group, early
    // enough to follow the stream live for a while.
    const double when = 0.1 + 0.7 * std::uniform_real_distribution<double>(0, 1)(random);
    joiner.at = start_ + std::chrono::duration_cast<Clock::duration>(span * when);
  }
  std::sort(joiners_.begin(), joiners_.end(),
            [](const Joiner& a, const Joiner& b) { return a.at < b.at; });
}

uint32_t Run::PayloadLength(ProducedStream& stream, uint32_t mean) {
  // Within a quarter of the mean either way.
  const uint32_t spread = mean / 2;
  return mean - mean / 4 +
         static_cast<uint32_t>(stream.sizes() % (uint64_t{spread} + 1));
}

void Run::Push(Kind kind, ProducedStream& stream, uint16_t frameType,
               uint32_t payload, ProducerCounters& counters,
               std::map<int, uint64_t>& refusals) {
  thread_local PacketCopy buffer;
  buffer.resize(sizeof(Stream) + payload);
  WritePacket(buffer.data(), kind == Video ? VideoKind : AudioKind, stream.id,
              frameType, stream.index, stream.nextIdentity, payload);
  StampPushTime(buffer.data(), NowNanoseconds());
  const int result =
      service_.PushStream(reinterpret_cast<Stream*>(buffer.data()));
  Bump(counters.pushed[kind]);
  if (result == Ok) {
    // Only accepted packets take a number, so a hole in the numbers the
    // observer sees is a packet the service lost.
    ++stream.nextIdentity;
    Bump(counters.accepted[kind]);
    Bump(counters.acceptedBytes[kind], buffer.size());
  } else {
    Bump(counters.refused[kind]);
    ++refusals[result];
  }
}

void Run::PushVideoFrame(ProducedStream& stream, ProducerCounters& counters,
                         std::map<int, uint64_t>& refusals) {
  const bool key = stream.frame % options_.gop == 0;
  const uint32_t packets =
      options_.packetsPerFrame * (key ? KeyFrameScale : 1);
  for (uint32_t k = 0; k < packets; ++k) {
    const uint16_t type = !key ? DeltaFrameType
                          : k == 0 ? KeyFrameType
                                   : KeyFrameContinuationType;
    Push(Video, stream, type, PayloadLength(stream, options_.packetBytes),
         counters, refusals);
  }
  ++stream.frame;
}

void Run::PushAudioPacket(ProducedStream& stream, ProducerCounters& counters,
                          std::map<int, uint64_t>& refusals) {
  // Audio packets are a fraction of a video packet, as encoded audio is.
  const uint32_t mean = std::max<uint32_t>(16, options_.packetBytes / 6);
  Push(Audio, stream, 0, PayloadLength(stream, mean), counters, refusals);
}

void Run::Produce(uint32_t producer) {
  ProducerCounters& counters = producerCounters_[producer];
  const auto framePeriod =
      std::chrono::nanoseconds(1000000000ull / options_.fps);
  const auto audioPeriod =
      std::chrono::nanoseconds(1000000000ull / options_.audioRate);
  Clock::time_point tick = start_;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end_) break;
    // Each producer owns every producers-th stream of each kind; a stream
    // behind its schedule catches up at once, as a real source's burst does.
    for (size_t i = producer; i < producedVideo_.size(); i += options_.producers) {
      ProducedStream& stream = producedVideo_[i];
      while (stream.due <= now) {
        PushVideoFrame(stream, counters, refusals_[Video][producer]);
        stream.due += framePeriod;
      }
    }
    for (size_t i = producer; i < producedAudio_.size(); i += options_.producers) {
      ProducedStream& stream = producedAudio_[i];
      while (stream.due <= now) {
        PushAudioPacket(stream, counters, refusals_[Audio][producer]);
        stream.due += audioPeriod;
      }
    }
    tick += ProducerTick;
    if (tick < now) tick = now;
    std::this_thread::sleep_until(tick);
  }
}

bool Run::Belongs(const Stream& packet, Kind kind, uint32_t index,
                  const StreamId& id) const {
  const std::vector<ProducedStream>& streams =
      kind == Video ? producedVideo_ : producedAudio_;
  return packet.kind == (kind == Video ? VideoKind : AudioKind) &&
         index < streams.size() && streams[index].id == id &&
         packet.streamId == id;
}

void Run::Deliver(Kind kind, const Stream& packet, int64_t now) {
  latency_[kind].Record(now - ReadMarks(packet).pushTime);
  if (!PacketIntact(packet)) Bump(corrupt_[kind]);
  Bump(delivered_[kind]);
  Bump(deliveredBytes_[kind], PacketSize(&packet));
}

int Run::OnVideoStream(const StreamId& id, StreamList& group) {
  if (group.empty()) return 0;
  const uint32_t index = ReadMarks(*group.front()).streamIndex;
  if (!Belongs(*group.front(), Video, index, id)) {
    Bump(corrupt_[Video], group.size());
    return 0;
  }
  ObservedVideo& observed = observedVideo_[index];
  const int64_t now = NowNanoseconds();
  const uint64_t bytesBefore = observed.follower.GroupBytes();
  const HostKit::FollowResult result =
      observed.follower.Follow(group, [&](const Stream& packet) {
        if (!Belongs(packet, Video, ReadMarks(packet).streamIndex, id)) {
          Bump(corrupt_[Video]);
        }
        ++observed.delivered;
        Deliver(Video, packet, now);
        // The count is read without the fan-out lock: a joiner that
        // subscribed after this pass began fetches after it ends, and its
        // group holds what this pass forwards.
        if (observed.subscriberCount.load(std::memory_order_acquire) == 0) {
          return;
        }
        const unsigned char* bytes =
            reinterpret_cast<const unsigned char*>(&packet);
        std::lock_guard<std::mutex> hold(fanOut_);
        for (Subscriber* subscriber : observed.subscribers) {
          subscriber->queue.emplace_back(bytes, bytes + PacketSize(&packet));
        }
      });
  // A hole is counted once, as lost, when the run ends; here only what came
  // twice or out of order, and groups that do not fit.
  Bump(reordered_[Video], result.repeated);
  if (result.misshapen) Bump(misshapen_);
  if (result.change == HostKit::GroupChange::Unchanged) Bump(unchanged_);
  groupBytes_.fetch_add(static_cast<int64_t>(observed.follower.GroupBytes()) -
                            static_cast<int64_t>(bytesBefore),
                        std::memory_order_relaxed);
  if (observed.follower.SeenKeyFrame()) {
    observed.seenKeyFrame.store(true, std::memory_order_release);
  }
  return 0;
}

int Run::OnAudioStream(const StreamId& id, StreamList& packets) {
  const int64_t now = NowNanoseconds();
  for (const Stream* packet : packets) {
    const PacketMarks marks = ReadMarks(*packet);
    if (!Belongs(*packet, Audio, marks.streamIndex, id)) {
      Bump(corrupt_[Audio]);
      continue;
    }
    ObservedAudio& observed = observedAudio_[marks.streamIndex];
    if (marks.identity < observed.nextIdentity) {
      Bump(reordered_[Audio]);
      continue;
    }
    observed.nextIdentity = marks.identity + 1;
    ++observed.delivered;
    Deliver(Audio, *packet, now);
  }
  return 0;
}

void Run::Join(Joiner& joiner) {
  ObservedVideo& observed = observedVideo_[joiner.stream];
  bool hadKeyFrame;
  {
    // Subscribe first, fetch second: see JoinSplicer.h for why that order
    // makes the seam exact. The fan-out lock must be free before the fetch,
    // since the worker takes it with the service lock held.
    std::lock_guard<std::mutex> hold(fanOut_);
    observed.subscribers.push_back(&joiner.subscriber);
    observed.subscriberCount.fetch_add(1, std::memory_order_release);
    hadKeyFrame = observed.seenKeyFrame.load(std::memory_order_acquire);
  }
  const StreamId& id = producedVideo_[joiner.stream].id;
  StreamList group;
  const int result = service_.GetBufferedVideoStream(id, group);
  if (result != Ok && result != NoData && result != StreamNotFound) {
    joiner.fetchFailed = true;
  }
  for (const Stream* packet : group) {
    if (!Belongs(*packet, Video, ReadMarks(*packet).streamIndex, id) ||
        !PacketIntact(*packet)) {
      ++joiner.corrupt;
    }
  }
  joiner.splicer.Start(group, hadKeyFrame);
  for (Stream* packet : group) delete[] reinterpret_cast<unsigned char*>(packet);
  joiner.joined = true;
  joins_.fetch_add(1, std::memory_order_relaxed);
}

void Run::Drain(Joiner& joiner) {
  std::vector<PacketCopy> live;
  {
    std::lock_guard<std::mutex> hold(fanOut_);
    live.swap(joiner.subscriber.queue);
  }
  const StreamId& id = producedVideo_[joiner.stream].id;
  for (const PacketCopy& copy : live) {
    const Stream& packet = *reinterpret_cast<const Stream*>(copy.data());
    if (!Belongs(packet, Video, ReadMarks(packet).streamIndex, id) ||
        !PacketIntact(packet)) {
      ++joiner.corrupt;
    }
    joiner.splicer.Live(packet);
  }
}

void Run::JoinLoop() {
  size_t next = 0;
  for (;;) {
    while (next < joiners_.size() && joiners_[next].at <= Clock::now()) {
      Join(joiners_[next++]);
    }
    for (size_t i = 0; i < next; ++i) Drain(joiners_[i]);
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(20);
    if (next < joiners_.size()) wake = std::min(wake, joiners_[next].at);
    std::unique_lock<std::mutex> hold(joinerControl_);
    if (joinerWake_.wait_until(hold, wake, [&] { return joinersFinish_; })) {
      break;
    }
  }
  // The worker has ended: what is queued now is all there will be.
  for (size_t i = 0; i < next; ++i) Drain(joiners_[i]);
}

uint64_t Run::Total(CounterPair ProducerCounters::*field, Kind kind) const {
  uint64_t total = 0;
  for (uint32_t p = 0; p < options_.producers; ++p) {
    total += (producerCounters_[p].*field)[kind].load(std::memory_order_relaxed);
  }
  return total;
}

ProgressSample Run::Sample(double elapsed) {
  ProgressSample sample;
  sample.elapsedSeconds = elapsed;
  const uint64_t in =
      Total(&ProducerCounters::accepted, Video) + Total(&ProducerCounters::accepted, Audio);
  const uint64_t out = delivered_[Video].load(std::memory_order_relaxed) +
                       delivered_[Audio].load(std::memory_order_relaxed);
  sample.inPerSecond = in - lastIn_;
  sample.outPerSecond = out - lastOut_;
  lastIn_ = in;
  lastOut_ = out;
  sample.refusals = Total(&ProducerCounters::refused, Video) +
                    Total(&ProducerCounters::refused, Audio);
  sample.joins = joins_.load(std::memory_order_relaxed);
  LatencyHistogram::Counts latency = latency_[Video].Snapshot();
  latency.Add(latency_[Audio].Snapshot());
  sample.latency = latency.Since(lastLatency_);
  lastLatency_ = latency;
  const uint64_t acceptedBytes = Total(&ProducerCounters::acceptedBytes, Video) +
                                 Total(&ProducerCounters::acceptedBytes, Audio);
  const uint64_t deliveredBytes =
      deliveredBytes_[Video].load(std::memory_order_relaxed) +
      deliveredBytes_[Audio].load(std::memory_order_relaxed);
  const int64_t inFlight = static_cast<int64_t>(acceptedBytes - deliveredBytes);
  const int64_t held = groupBytes_.load(std::memory_order_relaxed) + inFlight;
  sample.heldBytes = held < 0 ? 0 : static_cast<uint64_t>(held);
  return sample;
}

DemoSummary Run::Summarise() {
  DemoSummary summary;
  const auto kind = [&](Kind k, KindSummary& out, const char* name) {
    out.pushed = Total(&ProducerCounters::pushed, k);
    out.accepted = Total(&ProducerCounters::accepted, k);
    out.refused = Total(&ProducerCounters::refused, k);
    uint64_t otherRefusals = 0;
    for (const std::map<int, uint64_t>& refusals : refusals_[k]) {
      for (const auto& entry : refusals) {
        out.refusals[ResultName(entry.first)] += entry.second;
        if (entry.first != QueueFull) otherRefusals += entry.second;
      }
    }
    out.delivered = delivered_[k].load();
    out.reordered = reordered_[k].load();
    out.corrupt = corrupt_[k].load();
    out.latency = latency_[k].Snapshot();
    const std::vector<ProducedStream>& produced =
        k == Video ? producedVideo_ : producedAudio_;
    for (size_t i = 0; i < produced.size(); ++i) {
      const uint64_t forwarded = k == Video ? observedVideo_[i].delivered
                                            : observedAudio_[i].delivered;
      if (produced[i].nextIdentity > forwarded) {
        out.lost += produced[i].nextIdentity - forwarded;
      }
    }
    const std::string label = name;
    if (out.lost != 0) {
      summary.failures.push_back(label + ": " + std::to_string(out.lost) +
                                 " accepted packets never forwarded");
    }
    if (out.reordered != 0) {
      summary.failures.push_back(label + ": " + std::to_string(out.reordered) +
                                 " packets forwarded twice or out of order");
    }
    if (out.corrupt != 0) {
      summary.failures.push_back(label + ": " + std::to_string(out.corrupt) +
                                 " packets not as pushed");
    }
    if (otherRefusals != 0) {
      summary.failures.push_back(label + ": " + std::to_string(otherRefusals) +
                                 " pushes refused for a reason other than "
                                 "QueueFull");
    }
  };
  kind(Video, summary.video, "video");
  kind(Audio, summary.audio, "audio");
  summary.misshapenGroups = misshapen_.load();
  if (summary.misshapenGroups != 0) {
    summary.failures.push_back(
        "video: " + std::to_string(summary.misshapenGroups) +
        " groups that did not fit the call before");
  }
  summary.unchangedCalls = unchanged_.load();
  if (summary.unchangedCalls != 0) {
    summary.failures.push_back(
        "video: " + std::to_string(summary.unchangedCalls) +
        " calls that showed nothing new");
  }

  JoinSummary& joins = summary.joiners;
  joins.wanted = joiners_.size();
  for (const Joiner& joiner : joiners_) {
    if (!joiner.joined) continue;
    ++joins.joins;
    const HostKit::JoinSplicer& splicer = joiner.splicer;
    if (splicer.GroupLength() != 0) ++joins.withGroup;
    joins.groupPackets += splicer.GroupLength();
    joins.liveConsumed += splicer.LiveConsumed();
    joins.missing += splicer.Faults().missing;
    joins.repeated += splicer.Faults().repeated;
    if (splicer.Faults().startedMidGroup) ++joins.midGroup;
    joins.corrupt += joiner.corrupt;
    if (joiner.fetchFailed) ++joins.fetchFailures;
    const HostKit::GroupFollower& follower =
        observedVideo_[joiner.stream].follower;
    if (splicer.Spliced() && splicer.Newest() != follower.LastForwarded()) {
      ++joins.behind;
    }
  }
  if (joins.joins != joins.wanted) {
    summary.failures.push_back("joiners: only " + std::to_string(joins.joins) +
                               " of " + std::to_string(joins.wanted) +
                               " joined before the run ended");
  }
  if (joins.SpliceErrors() != 0) {
    summary.failures.push_back(
        "joiners: " + std::to_string(joins.SpliceErrors()) +
        " splice errors (" + std::to_string(joins.missing) + " missing, " +
        std::to_string(joins.repeated) + " repeated, " +
        std::to_string(joins.midGroup) + " started mid-group, " +
        std::to_string(joins.corrupt) + " corrupt, " +
        std::to_string(joins.behind) + " behind, " +
        std::to_string(joins.fetchFailures) + " failed fetches)");
  }

  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    summary.peakResidentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  }
  return summary;
}

DemoSummary Run::Execute(
    const std::function<void(const ProgressSample&)>& progress) {
  if (service_.Create() != Ok) {
    DemoSummary summary;
    summary.failures.push_back("the service could not be created");
    return summary;
  }
  service_.SetObserver(this);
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
  SetUpStreams();
  SetUpJoiners();

  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < options_.producers; ++p) {
    producers.emplace_back([this, p] { Produce(p); });
  }
  std::thread joinerThread([this] { JoinLoop(); });

  for (uint32_t second = 1; second <= options_.seconds; ++second) {
    std::this_thread::sleep_until(start_ + std::chrono::seconds(second));
    progress(Sample(second));
  }
  for (std::thread& producer : producers) producer.join();
  const Clock::time_point pushEnd = Clock::now();

  // Everything accepted should come out; give the worker time to finish.
  DemoSummary summary;
  const auto caughtUp = [&] {
    return delivered_[Video].load() >= Total(&ProducerCounters::accepted, Video) &&
           delivered_[Audio].load() >= Total(&ProducerCounters::accepted, Audio);
  };
  bool drained = caughtUp();
  while (!drained && Clock::now() - pushEnd < DrainLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drained = caughtUp();
  }
  const Clock::time_point drainEnd = Clock::now();

  service_.Stop();
  {
    std::lock_guard<std::mutex> hold(joinerControl_);
    joinersFinish_ = true;
  }
  joinerWake_.notify_one();
  joinerThread.join();
  service_.SetObserver(nullptr);
  service_.Destroy();

  summary = Summarise();
  summary.drained = drained;
  summary.pushSeconds = std::chrono::duration<double>(pushEnd - start_).count();
  summary.drainSeconds =
      std::chrono::duration<double>(drainEnd - pushEnd).count();
  if (!drained) {
    summary.failures.push_back(
        "accepted packets still not forwarded " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(DrainLimit).count()) +
        " s after the producers stopped");
  }
  return summary;
}

}  // namespace

DemoSummary RunDemo(const DemoOptions& options,
                    const std::function<void(const ProgressSample&)>& progress) {
  // Large: a run holds every stream's state; keep it off the stack.
  auto run = std::make_unique<Run>(options);
  return run->Execute(progress);
}

}  // namespace Demo
}  // namespace Halvex
