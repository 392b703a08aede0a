// RelayOutput: the host side of a relay run. It observes the service, keeps
// what the observer is shown, and writes it on a thread of its own to the
// live output file and to the join files of late joiners.
//
// The observer runs on the service's worker with the service lock held, so
// it only copies what is new (a HostKit::GroupFollower per video stream)
// into a queue and returns; the
// muxing happens on the writer thread, which never calls the service. The
// observer waits for room only when the writer has fallen behind by more
// than MaxQueuedBytes, which in turn slows the worker and so the producer
// (intake answers QueueFull): memory stays bounded and nothing is dropped.
// No thread calls the service while holding the queue's mutex, and the
// observer is the only one that waits for that mutex while holding the
// service lock, so the two locks cannot deadlock.
//
// Thread-safety: the observer callbacks come from the service's worker;
// CountDelivered, WaitDelivered, Join and Finish may be called from any one
// other thread (the producer).

#ifndef HALVEX_TOOLS_RELAY_RELAY_OUTPUT_H_
#define HALVEX_TOOLS_RELAY_RELAY_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "Halvex/HostKit/GroupFollower.h"
#include "Halvex/HostKit/JoinSplicer.h"
#include "Halvex/LiveMediaService.h"
#include "MediaSource.h"
#include "RelayPacket.h"
#include "TsWriter.h"

namespace Halvex {
namespace Relay {

// What one output file received, for the run's summary.
struct OutputSummary {
  std::string path;
  uint64_t groupPackets = 0;  // join files: the fetched group's packets
  uint64_t videoPackets = 0;  // all video packets written, group included
  uint64_t audioPackets = 0;
};

class RelayOutput final : public LiveMediaServiceObserver {
 public:
  // How far the writer may fall behind the observer, in packet bytes.
  static constexpr uint64_t MaxQueuedBytes = 64ull * 1024 * 1024;

  // `live` is the open live output; `streams` are the streams join files
  // carry. Starts the writer thread.
  RelayOutput(std::unique_ptr<TsWriter> live,
              std::vector<const SourceStream*> streams);
  // Ends the writer thread. The service must no longer call this observer.
  ~RelayOutput();
  RelayOutput(const RelayOutput&) = delete;
  RelayOutput& operator=(const RelayOutput&) = delete;

  int OnVideoStream(const StreamId& id, StreamList& group) override;
  int OnAudioStream(const StreamId& id, StreamList& packets) override;

  // Waits until the observer has been shown `pushed` distinct packets, at
  // most `limit`. False on time out.
  bool WaitDelivered(uint64_t pushed, std::chrono::milliseconds limit);

  // A late joiner: `group` holds the copies GetBufferedVideoStream fetched
  // and is emptied; the join file at `path` gets them, then every live packet
  // queued from now on: video through a HostKit::JoinSplicer (so after the
  // group, or from the first key frame without one), audio as it comes.
  // Packets queued before the call never reach the file, so the caller calls
  // it while no packet newer than the group can have been queued: after
  // WaitDelivered, with no push since. Never blocks on the writer.
  void Join(const std::string& path, StreamList& group);

  // Writes what is queued, finishes every file and ends the writer. Call
  // once the service no longer calls the observer. False with the first
  // failure of the run in `error`.
  bool Finish(std::string& error);

  // Valid after Finish: the live output first, then the joins in order.
  const std::vector<OutputSummary>& Summaries() const { return summaries_; }

 private:
  struct Item {
    StreamCopy packet;  // a live packet, or null for a join
    std::string joinPath;
    std::vector<StreamCopy> group;
    std::unique_ptr<HostKit::JoinSplicer> splicer;
  };
  struct JoinFile {
    std::unique_ptr<TsWriter> writer;
    std::unique_ptr<HostKit::JoinSplicer> splicer;
    uint64_t groupPackets = 0;
  };

  // Observer side: copies `fresh` and queues the copies.
  void Deliver(const std::vector<const Stream*>& fresh);
  void Fail(const std::string& error);
  void WriterLoop();
  void WriteItem(Item& item);
  void WriteTo(TsWriter& writer, const Stream* packet);
  // Whether a live packet belongs in a join file.
  static bool JoinTakes(JoinFile& join, const Stream* packet);

  std::vector<const SourceStream*> streams_;
  std::map<StreamId, HostKit::GroupFollower> followers_;  // worker only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;    // guarded by mutex_
  uint64_t queuedBytes_ = 0;  // guarded by mutex_
  uint64_t delivered_ = 0;    // guarded by mutex_
  bool ending_ = false;       // guarded by mutex_
  std::string error_;         // guarded by mutex_; the first failure

  // Writer thread only, until Finish has joined it.
  std::unique_ptr<TsWriter> live_;
  std::vector<JoinFile> joins_;
  bool writeFailed_ = false;

  std::vector<OutputSummary> summaries_;
  std::thread writer_;
};

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_RELAY_OUTPUT_H_
