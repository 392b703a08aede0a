// SnapshotCache: the JPEGs of GET /live/NAME.jpg, made once per group and
// width on a thread of the cache's own and kept in a small cache.
//
// A snapshot is named by the publish (an id unique to it), the sequence of
// the group's key frame and the width. The first request for a name starts
// the decode; those that come while it runs wait for the same result, and
// later ones get it from the cache: a thousand requests at once make one
// decode. A newer group's snapshot of a stream and width replaces the
// older one, and at most MaxEntries are kept (the least recently used go
// first). A picture that does not decode is kept as such: its group is not
// decoded again. At most MaxPending decodes wait; beyond, a request gets
// Busy at once.
//
// Thread-safety: every operation may be called from any thread. `done`
// runs either at once, on the caller's thread (a cached result, Busy), or
// on the cache's thread; it must not block and must not call back into
// the cache.

#ifndef HALVEX_TOOLS_SERVER_SNAPSHOT_CACHE_H_
#define HALVEX_TOOLS_SERVER_SNAPSHOT_CACHE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ServerPacket.h"

namespace Halvex {
namespace Server {

class SnapshotCache {
 public:
  static constexpr size_t MaxEntries = 64;
  static constexpr size_t MaxPending = 16;

  struct Source {
    std::string
        publish;  // unique to one publish: an old ETag never matches a new one
    std::shared_ptr<const std::vector<unsigned char>> header;
    SharedPacket keyFrame;  // the group's first packet
  };
  enum class Status { Ok, Undecodable, Busy };
  struct Result {
    Status status = Status::Busy;
    std::shared_ptr<const std::string> jpeg;  // with Ok
    std::string etag;                         // with Ok, quoted
  };
  using Done = std::function<void(const Result&)>;

  SnapshotCache();
  // Answers what still waits with Busy and joins the thread.
  ~SnapshotCache();
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The snapshot of `source` at `width` (see SnapshotWidth).
  void Get(const Source& source, int width, Done done);

  uint64_t Snapshots() const { return snapshots_.load(); }  // decodes run
  uint64_t Hits() const {
    return hits_.load();
  }  // answered without a decode of their own
  uint64_t Failures() const {
    return failures_.load();
  }  // pictures that did not decode
  uint64_t BusyAnswers() const { return busy_.load(); }

 private:
  using Key = std::tuple<std::string, uint64_t, int>;  // publish, group, width
  struct Entry {
    bool pending = true;
    Result result;
    std::vector<Done> waiting;
    std::list<Key>::iterator use;  // in uses_, once done
  };
  struct Job {
    Key key;
    Source source;
  };

  void Main();
  void Finish(const Key& key, Result result);

  std::atomic<uint64_t> snapshots_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> busy_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;         // guarded by mutex_
  std::map<Key, Entry> entries_;  // guarded by mutex_
  std::list<Key> uses_;   // guarded by mutex_: done entries, most recent first
  std::deque<Job> jobs_;  // guarded by mutex_
  std::thread thread_;
};

// The cache's families in the Prometheus text format.
std::string RenderSnapshotMetrics(const SnapshotCache& cache);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SNAPSHOT_CACHE_H_
