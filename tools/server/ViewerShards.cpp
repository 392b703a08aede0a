#include "ViewerShards.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace Halvex {
namespace Server {

struct ViewerShards::Shard {
  explicit Shard(boost::asio::io_context& ioc)
      : strand(ioc.get_executor()), window(strand) {}

  struct Slot {
    Member* member = nullptr;
    uint32_t generation = 0;
  };

  Executor strand;
  // On the strand: the merge window, if there is one. Its handler runs on
  // the strand too, so only the strand ever touches it.
  boost::asio::steady_timer window;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
  std::vector<Ticket> draining;
  // Under `mutex`: the viewers marked since the last drain, and whether a
  // drain is posted.
  std::mutex mutex;
  std::vector<Ticket> ready;
  bool posted = false;
};

// The marks a thread's Batch holds back, in the order they were made.
struct ViewerShards::Held {
  struct Mark {
    ViewerShards* owner;
    Ticket ticket;
  };
  int depth = 0;
  std::vector<Mark> marks;  // keeps its capacity: holding allocates nothing
  std::vector<Ticket> one;  // one shard's marks, as they are handed over
};

ViewerShards::Held& ViewerShards::ThisThread() {
  thread_local Held held;
  return held;
}

ViewerShards::Batch::Batch() { ++ThisThread().depth; }

ViewerShards::Batch::~Batch() {
  Held& held = ThisThread();
  if (--held.depth == 0) Deliver(held);
}

// Shard by shard, in one pass each over the marks: there are a few shards,
// and a mark handed over is taken out of the list.
void ViewerShards::Deliver(Held& held) {
  while (!held.marks.empty()) {
    ViewerShards* const owner = held.marks.front().owner;
    const uint32_t shard = held.marks.front().ticket.shard;
    held.one.clear();
    size_t kept = 0;
    for (const Held::Mark& mark : held.marks) {
      if (mark.owner == owner && mark.ticket.shard == shard) {
        held.one.push_back(mark.ticket);
      } else {
        held.marks[kept++] = mark;
      }
    }
    held.marks.resize(kept);
    owner->Post(*owner->shards_.at(shard), held.one.data(), held.one.size());
  }
}

ViewerShards::ViewerShards(boost::asio::io_context& ioc, size_t count,
                           std::chrono::milliseconds mergeWindow)
    : mergeWindow_(mergeWindow) {
  for (size_t i = 0; i < std::max<size_t>(1, count); ++i)
    shards_.push_back(std::make_unique<Shard>(ioc));
}

ViewerShards::~ViewerShards() = default;

size_t ViewerShards::Pick() {
  // In turn, not by the fewest members: a crowd picks before any of it is
  // added, and would all land on one shard.
  return next_.fetch_add(1, std::memory_order_relaxed) % shards_.size();
}

ViewerShards::Executor ViewerShards::StrandOf(size_t shard) const {
  return shards_.at(shard)->strand;
}

ViewerShards::Ticket ViewerShards::Add(size_t index, Member* member) {
  Shard& shard = *shards_.at(index);
  uint32_t slot;
  if (!shard.freeSlots.empty()) {
    slot = shard.freeSlots.back();
    shard.freeSlots.pop_back();
  } else {
    slot = static_cast<uint32_t>(shard.slots.size());
    shard.slots.emplace_back();
  }
  Shard::Slot& entry = shard.slots[slot];
  entry.member = member;
  // Never 0, the generation of no ticket, even after it wraps.
  if (++entry.generation == 0) entry.generation = 1;
  return Ticket{static_cast<uint32_t>(index), slot, entry.generation};
}

void ViewerShards::Remove(const Ticket& ticket) {
  if (ticket.generation == 0) return;
  Shard& shard = *shards_.at(ticket.shard);
  Shard::Slot& entry = shard.slots.at(ticket.slot);
  if (entry.generation != ticket.generation || entry.member == nullptr) return;
  entry.member = nullptr;
  // Marks still on their way find the generation moved on.
  if (++entry.generation == 0) entry.generation = 1;
  shard.freeSlots.push_back(ticket.slot);
}

void ViewerShards::Ready(const Ticket& ticket) {
  if (ticket.generation == 0) return;
  Held& held = ThisThread();
  if (held.depth > 0) {
    held.marks.push_back(Held::Mark{this, ticket});
    return;
  }
  Post(*shards_.at(ticket.shard), &ticket, 1);
}

void ViewerShards::Post(Shard& shard, const Ticket* tickets, size_t count) {
  {
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.ready.insert(shard.ready.end(), tickets, tickets + count);
    if (shard.posted) return;
    shard.posted = true;
  }
  if (mergeWindow_.count() > 0) {
    boost::asio::post(shard.strand, [this, &shard] { OpenWindow(shard); });
  } else {
    boost::asio::post(shard.strand, [this, &shard] { Drain(shard); });
  }
}

// Until the drain, `posted` stays set: the marks of the window only join
// the ready list. A wait cut short (the shards going away) drains nothing.
void ViewerShards::OpenWindow(Shard& shard) {
  shard.window.expires_after(mergeWindow_);
  shard.window.async_wait([this, &shard](boost::system::error_code ec) {
    if (!ec) Drain(shard);
  });
}

void ViewerShards::Drain(Shard& shard) {
  {
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.draining.swap(shard.ready);
    shard.posted = false;
  }
  for (const Ticket& ticket : shard.draining) {
    // A viewer pumped here may leave (Remove) or be marked again (Ready):
    // both are safe while this walks its own list.
    const Shard::Slot entry = shard.slots[ticket.slot];
    if (entry.generation == ticket.generation && entry.member != nullptr)
      entry.member->Pump();
  }
  shard.draining.clear();
}

}  // namespace Server
}  // namespace Halvex
