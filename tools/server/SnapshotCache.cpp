/*
 * Turns key frames into JPEGs on one worker thread and shares each result among the requests for
 * it. Get answers from entries_ or queues a job; Main decodes it with no lock held, and Finish
 * stores the result and answers the waiters. One mutex guards the entries, their use order and the
 * job queue, and callbacks run after it is released.
 */
#include "SnapshotCache.h"

#include <utility>

#include "MetricsText.h"
#include "SnapshotMaker.h"

namespace Halvex {
namespace Server {

// thread_ is declared last, so the mutex, the queue and the rest exist before Main can touch them.
SnapshotCache::SnapshotCache() : thread_([this] { Main(); }) {}

SnapshotCache::~SnapshotCache() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining first lets a decode in progress finish and answer its own waiters; only requests for
  // jobs never begun are left to collect below.
  thread_.join();
  std::vector<Done> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& entry : entries_) {
      for (Done& done : entry.second.waiting)
        waiting.push_back(std::move(done));
    }
    entries_.clear();
  }
  // A default Result has status Busy.
  for (Done& done : waiting) done(Result{});
}

void SnapshotCache::Get(const Source& source, int width, Done done) {
  Result answer;
  {
    PacketMarks marks;
    if (!source.keyFrame || !source.header ||
        !ReadMarks(source.keyFrame.get(), marks)) {
      answer.status = Status::Undecodable;
    } else {
      Key key{source.publish, marks.sequence, SnapshotWidth(width)};
      std::lock_guard<std::mutex> hold(mutex_);
      auto at = entries_.find(key);
      // `answer` already says Busy, so the refusing branches only count.
      if (stopping_) {
        busy_.fetch_add(1);
      } else if (at != entries_.end()) {
        hits_.fetch_add(1);
        if (at->second.pending) {
          at->second.waiting.push_back(std::move(done));
          return;
        }
        // splice moves the list node itself, so the iterator kept in `use` stays valid.
        uses_.splice(uses_.begin(), uses_, at->second.use);
        answer = at->second.result;
      } else if (jobs_.size() >= MaxPending) {
        busy_.fetch_add(1);
      } else {
        // The new entry is pending from the start and made under the same lock as the lookup, so a
        // second request for this key joins it.
        Entry& entry = entries_[key];
        entry.waiting.push_back(std::move(done));
        jobs_.push_back(Job{std::move(key), source});
        wake_.notify_one();
        return;
      }
    }
  }
  done(answer);
}

void SnapshotCache::Main() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto& [publish, group, width] = job.key;
    Snapshot snapshot =
        MakeSnapshot(*job.source.header, *job.source.keyFrame, width);
    snapshots_.fetch_add(1);
    Result result;
    if (snapshot.ok) {
      result.status = Status::Ok;
      result.jpeg =
          std::make_shared<const std::string>(std::move(snapshot.jpeg));
      // Publish p7, group 12 and width 320 give "p7-12-320", quotes included.
      result.etag = "\"" + publish + "-" + std::to_string(group) + "-" +
                    std::to_string(width) + "\"";
    } else {
      failures_.fetch_add(1);
      result.status = Status::Undecodable;
    }
    Finish(job.key, std::move(result));
  }
}

void SnapshotCache::Finish(const Key& key, Result result) {
  std::vector<Done> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Entry& entry = entries_[key];
    waiting.swap(entry.waiting);
    entry.pending = false;
    entry.result = result;
    uses_.push_front(key);
    entry.use = uses_.begin();
    // The stream's older groups at this width are of no more use.
    for (auto at = entries_.begin(); at != entries_.end();) {
      // With group 12 done at width 320, group 9 at 320 goes, but 9 at 640 stays. A pending entry
      // is kept because it has waiters and its `use` is not yet set.
      const bool older = !at->second.pending &&
                         std::get<0>(at->first) == std::get<0>(key) &&
                         std::get<2>(at->first) == std::get<2>(key) &&
                         std::get<1>(at->first) < std::get<1>(key);
      if (older) {
        uses_.erase(at->second.use);
        at = entries_.erase(at);
      } else {
        ++at;
      }
    }
    while (uses_.size() > MaxEntries) {
      // The map entry goes first, since uses_.back() supplies its key.
      entries_.erase(uses_.back());
      uses_.pop_back();
    }
  }
  for (Done& done : waiting) done(result);
}

// Each counter is read on its own, so the values may be from slightly different moments.
std::string RenderSnapshotMetrics(const SnapshotCache& cache) {
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } families[] = {
      {"livemedia_snapshots_total",
       "Key frames decoded into a snapshot (once per group and width).",
       cache.Snapshots()},
      {"livemedia_snapshot_cache_hits_total",
       "Snapshot requests answered without a decode of their own.",
       cache.Hits()},
      {"livemedia_snapshot_failures_total",
       "Key frames that did not decode (answered 503).", cache.Failures()},
      {"livemedia_snapshot_busy_total",
       "Snapshot requests refused because too many decodes waited (503).",
       cache.BusyAnswers()},
  };
  std::string out;
  for (const auto& f : families) {
    AppendFamily(out, f.name, "counter", f.help);
    AppendSample(out, f.name, "", f.value);
  }
  return out;
}

}  // namespace Server
}  // namespace Halvex
