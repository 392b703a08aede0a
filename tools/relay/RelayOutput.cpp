/*
 * Takes packets from the service's callbacks and turns them into TS files on a second thread. Both
 * callbacks gather pointers to new packets and hand them to Deliver, which queues copies;
 * WriterLoop takes the queue in batches and WriteItem writes each entry. Joins travel through the
 * same queue, so an entry's place decides which live packets a join file can see. One mutex and
 * one condition variable serve the writer, a delivery waiting for room and WaitDelivered. Setting
 * ending_ lets the writer leave once the queue is empty.
 */
#include "RelayOutput.h"

#include <exception>
#include <new>
#include <utility>

namespace Halvex {
namespace Relay {

RelayOutput::RelayOutput(std::unique_ptr<TsWriter> live,
                         std::vector<const SourceStream*> streams)
    : streams_(std::move(streams)), live_(std::move(live)) {
  // Started in the body, not the initializer list: WriterLoop uses the mutex, the queue and live_,
  // which must be constructed by then.
  writer_ = std::thread([this] { WriterLoop(); });
}

RelayOutput::~RelayOutput() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

int RelayOutput::OnVideoStream(const StreamId& id, StreamList& group) {
  std::vector<const Stream*> fresh;
  try {
    auto at = followers_.find(id);
    if (at == followers_.end()) {
      at =
          followers_.emplace(id, HostKit::GroupFollower(RelayIdentity())).first;
    }
    // If a group holds 0 and 3 and is shown again as 0, 3 and 5, only 5 is collected. The pointers
    // refer to the service's packets, so Deliver has to copy them before the callback returns.
    at->second.Follow(group,
                      [&](const Stream& packet) { fresh.push_back(&packet); });
  } catch (const std::exception&) {
    // The service's worker must not see an exception; the run fails.
    Fail("out of memory while following a video group");
    return 0;
  }
  Deliver(fresh);
  return 0;
}

int RelayOutput::OnAudioStream(const StreamId&, StreamList& packets) {
  std::vector<const Stream*> fresh;
  try {
    fresh.assign(packets.begin(), packets.end());
  } catch (const std::exception&) {
    Fail("out of memory while taking audio packets");
    return 0;
  }
  Deliver(fresh);
  return 0;
}

void RelayOutput::Deliver(const std::vector<const Stream*>& fresh) {
  if (fresh.empty()) return;
  // Copies are made before the queue's mutex is taken, so that the writer
  // never waits for an allocation.
  std::deque<Item> items;
  uint64_t bytes = 0;
  try {
    for (const Stream* packet : fresh) {
      Item item;
      item.packet = CopyStream(packet);
      // A null copy takes the same way out as a throw. Nothing is queued yet, so the whole batch
      // is dropped and delivered_ stays as it was.
      if (!item.packet) throw std::bad_alloc();
      bytes += PacketSize(packet);
      items.push_back(std::move(item));
    }
  } catch (const std::exception&) {
    Fail("out of memory while copying delivered packets");
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  // The only wait with the service lock held; the writer drains without
  // ever calling the service.
  changed_.wait(hold, [this] {
    // Looks at what is already queued, not at the new batch: with 60 MiB waiting, a 10 MiB batch
    // still enters, and the next delivery waits at 70.
    return queuedBytes_ < MaxQueuedBytes || queue_.empty() || ending_;
  });
  for (Item& item : items) queue_.push_back(std::move(item));
  queuedBytes_ += bytes;
  delivered_ += fresh.size();
  hold.unlock();
  changed_.notify_all();
}

bool RelayOutput::WaitDelivered(uint64_t pushed,
                                std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // A failed run also ends the wait with true, so true alone does not prove that `pushed` was
  // reached; Finish reports the failure.
  return changed_.wait_for(
      hold, limit, [&] { return delivered_ >= pushed || !error_.empty(); });
}

void RelayOutput::Join(const std::string& path, StreamList& group) {
  Item item;
  item.joinPath = path;
  item.splicer = std::make_unique<HostKit::JoinSplicer>(RelayIdentity());
  // Whether the stream had a key frame is the worker's to know; the relay
  // does not judge the group's start, only continues after it.
  item.splicer->Start(group, false);
  // Each StreamCopy takes over its pointer, and the list is cleared so that one owner remains.
  for (Stream* packet : group) item.group.emplace_back(packet);
  group.clear();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(std::move(item));
  }
  changed_.notify_all();
}

void RelayOutput::Fail(const std::string& error) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_.empty()) error_ = error;
  }
  changed_.notify_all();
}

void RelayOutput::WriterLoop() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [this] { return !queue_.empty() || ending_; });
      if (queue_.empty()) break;
      batch.swap(queue_);
      // Room is given back when the batch is taken, not when it is written, so a batch in work
      // exists beside a newly filling queue.
      queuedBytes_ = 0;
    }
    changed_.notify_all();
    for (Item& item : batch) WriteItem(item);
  }
}

void RelayOutput::WriteItem(Item& item) {
  if (item.packet) {
    WriteTo(*live_, item.packet.get());
    for (JoinFile& join : joins_) {
      if (join.writer && JoinTakes(join, item.packet.get())) {
        WriteTo(*join.writer, item.packet.get());
      }
    }
    return;
  }
  JoinFile join;
  std::string error;
  join.writer = TsWriter::Open(item.joinPath, streams_, error);
  if (!join.writer) {
    Fail(error);
    // One flag covers every file: a join file that cannot be opened also stops writes to the live
    // output.
    writeFailed_ = true;
    return;
  }
  join.splicer = std::move(item.splicer);
  join.groupPackets = item.group.size();
  for (const StreamCopy& packet : item.group) {
    WriteTo(*join.writer, packet.get());
  }
  joins_.push_back(std::move(join));
}

bool RelayOutput::JoinTakes(JoinFile& join, const Stream* packet) {
  // Audio queued after the join was pushed after it, so all of it follows.
  if (packet->kind != VideoKind) return true;
  return join.splicer->Live(*packet) == HostKit::LiveVerdict::Next;
}

void RelayOutput::WriteTo(TsWriter& writer, const Stream* packet) {
  if (writeFailed_) return;
  std::string error;
  if (!writer.Write(packet, error)) {
    // Later packets would only pile more errors on this one.
    writeFailed_ = true;
    Fail(error);
  }
}

bool RelayOutput::Finish(std::string& error) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  // After the join this thread may use live_, joins_ and summaries_ without a lock.
  if (writer_.joinable()) writer_.join();

  std::string finishError;
  auto finish = [&](TsWriter& writer, uint64_t groupPackets) {
    std::string failure;
    if (!writer.Finish(failure) && finishError.empty()) finishError = failure;
    summaries_.push_back({writer.Path(), groupPackets, writer.VideoPackets(),
                          writer.AudioPackets()});
  };
  finish(*live_, 0);
  for (JoinFile& join : joins_) finish(*join.writer, join.groupPackets);

  std::lock_guard<std::mutex> hold(mutex_);
  // A failure during the run came before any trailer failure, so it is the one reported.
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  if (!finishError.empty()) {
    error = finishError;
    return false;
  }
  return true;
}

}  // namespace Relay
}  // namespace Halvex
