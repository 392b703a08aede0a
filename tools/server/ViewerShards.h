// ViewerShards: the HTTP viewers, shared out among the network threads.
//
// A shard is a strand of the server's io_context, and a viewer lives on one
// shard for its whole response: its socket is moved onto the shard's strand
// when it becomes a viewer. A viewer whose queue gets something to send
// marks itself ready; the first mark posts the shard's one handler, which
// walks every ready viewer and lets it write. So a packet that wakes ten
// thousand viewers costs a post per shard, not per viewer, and marking
// allocates nothing (the ready list keeps its capacity).
//
// A packet offered to a crowd marks its viewers one after another, and a
// drain that started at the first mark would find a few, finish, and be
// posted again by the next: a post, a wake-up and a lock taken against the
// marker for every few viewers. A Batch held around the offer keeps the
// marks made on its thread until it ends, then hands each shard its marks
// under one lock and posts each shard at most once.
//
// With a merge window (--merge-writes), the first mark after a drain opens
// the window and the shard's drain waits for its end, so every viewer of
// the shard that gets packets meanwhile writes them all in one gather
// write: fewer system calls for at most the window's added lag. The window
// is the shard's, not each viewer's: one timer per network thread, armed
// once per window, whatever the number of viewers. Only marks wait; a
// viewer's own writes (its first burst after the header, the rest of a
// write the socket had no room for) go at once.
//
// A viewer is known by a Ticket (its slot and that slot's generation), not a
// pointer: a mark that comes after the viewer left finds the generation
// changed and is ignored, so a queue's wake may outlive its viewer.
//
// Thread-safety: Pick, Executor and Ready from any thread (Ready never
// blocks for long: it only appends under the shard's lock); a Batch
// belongs to the thread that made it, and the shards it marked must outlive
// it; Add and Remove on the shard's strand. The shards must go before their
// io_context.

#ifndef HALVEX_TOOLS_SERVER_VIEWER_SHARDS_H_
#define HALVEX_TOOLS_SERVER_VIEWER_SHARDS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace Halvex {
namespace Server {

class ViewerShards {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // What a shard drives: called on the shard's strand.
  class Member {
   public:
    virtual ~Member() = default;
    // Something may be ready to send.
    virtual void Pump() = 0;
  };

  struct Ticket {
    uint32_t shard = 0;
    uint32_t slot = 0;
    uint32_t generation = 0;  // 0: no ticket
  };

  // `count` shards (at least one), one per network thread. A `mergeWindow`
  // above zero holds each shard's drain for that long after its first mark.
  ViewerShards(boost::asio::io_context& ioc, size_t count,
               std::chrono::milliseconds mergeWindow = {});
  ~ViewerShards();
  ViewerShards(const ViewerShards&) = delete;
  ViewerShards& operator=(const ViewerShards&) = delete;

  // The shard a new viewer goes to: each in turn.
  size_t Pick();
  size_t Count() const { return shards_.size(); }
  Executor StrandOf(size_t shard) const;

  // On the shard's strand. `member` stays valid until Remove.
  Ticket Add(size_t shard, Member* member);
  void Remove(const Ticket& ticket);

  // `ticket`'s member has something to send: it is pumped soon on its
  // shard's strand. Any thread.
  void Ready(const Ticket& ticket);

  // While one lives, Ready on this thread only notes the mark; the
  // outermost Batch's end delivers them. Nests.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
  };

 private:
  struct Shard;
  struct Held;
  void Post(Shard& shard, const Ticket* tickets, size_t count);
  void Drain(Shard& shard);
  void OpenWindow(Shard& shard);
  static Held& ThisThread();
  static void Deliver(Held& held);

  const std::chrono::milliseconds mergeWindow_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> next_{0};
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_VIEWER_SHARDS_H_
