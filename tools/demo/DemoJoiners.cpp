/*
 * Simulates viewers who arrive while the streams are running and tallies how well each one's
 * buffered group and live packets fit together. SetUp draws a stream and a time per joiner; Loop
 * joins those whose time has come, drains the queues that the observer fills, and drains once more
 * after Finish. Summarise then adds up the results. The observer keeps the address of each joined
 * subscriber, so joiners_ must not be sorted, resized or replaced once Loop has begun joining.
 */
#include "DemoJoiners.h"

#include <algorithm>
#include <random>

#include "DemoPackets.h"

namespace Halvex {
namespace Demo {

DemoJoiners::Joiner::Joiner() : splicer(HostKit::SequenceIdentity()) {}

DemoJoiners::DemoJoiners(const DemoOptions& options, LiveMediaService& service,
                         const DemoProducers& producers, DemoObserver& observer)
    : options_(options),
      service_(service),
      producers_(producers),
      observer_(observer) {}

void DemoJoiners::SetUp(Clock::time_point start, Clock::time_point end) {
  std::mt19937_64 random(options_.seed ^ 0x5EED0F10111E5ull);
  const auto span = end - start;
  joiners_ = std::vector<Joiner>(options_.joiners);
  for (Joiner& joiner : joiners_) {
    joiner.stream = static_cast<uint32_t>(random() % options_.videoStreams);
    // Within the middle of the run: late enough to find a group, early
    // enough to follow the stream live for a while.
    const double when =
        0.1 + 0.7 * std::uniform_real_distribution<double>(0, 1)(random);
    // In a run of 100 s the joins fall between 10 s and 80 s.
    joiner.at =
        start + std::chrono::duration_cast<Clock::duration>(span * when);
  }
  // Loop walks the joiners with one index and relies on this order: those before it have joined,
  // the one at it is due next.
  std::sort(joiners_.begin(), joiners_.end(),
            [](const Joiner& a, const Joiner& b) { return a.at < b.at; });
}

bool DemoJoiners::Intact(const Stream& packet, const StreamId& id) const {
  return producers_.Belongs(packet, VideoKind, ReadMarks(packet).tag, id) &&
         PacketIntact(packet);
}

void DemoJoiners::Join(Joiner& joiner) {
  // Subscribe first, fetch second: see JoinSplicer.h for why that order
  // makes the seam exact. Subscribe leaves the fan-out lock free before the
  // fetch, since the worker takes it with the service lock held.
  const bool hadKeyFrame =
      observer_.Subscribe(joiner.stream, joiner.subscriber);
  const StreamId& id = producers_.StreamIdOf(VideoKind, joiner.stream);
  StreamList group;
  const int result = service_.GetBufferedVideoStream(id, group);
  // A stream with nothing buffered is a valid join with an empty group. Other results count as
  // failed, but even then the joiner goes on with its live flow.
  if (result != Ok && result != NoData && result != StreamNotFound) {
    joiner.fetchFailed = true;
  }
  for (const Stream* packet : group) {
    if (!Intact(*packet, id)) ++joiner.corrupt;
  }
  joiner.splicer.Start(group, hadKeyFrame);
  ReleaseStreamList(group);
  joiner.joined = true;
  joins_.fetch_add(1, std::memory_order_relaxed);
}

void DemoJoiners::Drain(Joiner& joiner) {
  // The queue is swapped out under the observer's lock, so checking the packets does not hold up
  // the fan-out. It may repeat packets of the fetched group, since subscribing came first.
  const std::vector<PacketCopy> live = observer_.TakeQueued(joiner.subscriber);
  const StreamId& id = producers_.StreamIdOf(VideoKind, joiner.stream);
  for (const PacketCopy& copy : live) {
    const Stream& packet = *reinterpret_cast<const Stream*>(copy.data());
    if (!Intact(packet, id)) ++joiner.corrupt;
    joiner.splicer.Live(packet);
  }
}

void DemoJoiners::Loop() {
  size_t next = 0;
  for (;;) {
    while (next < joiners_.size() && joiners_[next].at <= Clock::now()) {
      Join(joiners_[next++]);
    }
    for (size_t i = 0; i < next; ++i) Drain(joiners_[i]);
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(20);
    if (next < joiners_.size()) wake = std::min(wake, joiners_[next].at);
    std::unique_lock<std::mutex> hold(control_);
    // The predicate is tested before sleeping, so a Finish that came during the drain is not
    // missed; a timeout gives false and the loop goes on.
    if (wake_.wait_until(hold, wake, [&] { return finish_; })) break;
  }
  // The worker has ended: what is queued now is all there will be.
  for (size_t i = 0; i < next; ++i) Drain(joiners_[i]);
}

void DemoJoiners::Finish() {
  {
    std::lock_guard<std::mutex> hold(control_);
    finish_ = true;
  }
  wake_.notify_one();
}

JoinSummary DemoJoiners::Summarise() const {
  JoinSummary joins;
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
    const HostKit::GroupFollower& follower = observer_.Follower(joiner.stream);
    // This holds only after the last drain. A splicer at 500 with 503 forwarded adds one to
    // behind, not three.
    if (splicer.Spliced() && splicer.Newest() != follower.LastForwarded()) {
      ++joins.behind;
    }
  }
  return joins;
}

}  // namespace Demo
}  // namespace Halvex
