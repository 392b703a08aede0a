/*
 * Hands out viewer places and ties each to its stream for as long as it lives. Open checks the
 * ticket, finds or pulls the hub with a reservation on it, then claims a slot in the shared viewer
 * count; the LiveViewer it returns owns both and gives them back when destroyed. Join then
 * subscribes a fresh queue to the hub and fills in the buffered group, after which the writer
 * drains it through Take. Internal places use the same join but hold neither reservation nor slot.
 */
#include "ViewerSeam.h"

#include <chrono>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

ViewerSeam::ViewerSeam(Context context, StreamOrigin* origin)
    : context_(context), origin_(origin) {}

// Claims a slot by compare-and-swap, so the count can't pass the limit even briefly. With a limit
// of 100 and 99 viewers, two threads may both read 99: one swaps in 100, the other's swap fails
// and reloads `now` as 100, and it returns false.
bool ViewerSeam::TakePlace() {
  std::atomic<uint64_t>& viewers = context_.counters.viewers;
  uint64_t now = viewers.load();
  do {
    if (now >= context_.options.maxViewers) return false;
  } while (!viewers.compare_exchange_weak(now, now + 1));
  return true;
}

bool ViewerSeam::Admits(const std::string& name, const std::string& peer,
                        const PlayTicket& ticket) const {
  if (secret_ == nullptr) return true;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const PlaySecret::Verdict verdict =
      secret_->Check(name, ticket.expires, ticket.token, now);
  if (verdict == PlaySecret::Verdict::Allowed) return true;
  Log("[" + name + "] play refused from " + peer + ": " +
      PlaySecret::VerdictText(verdict));
  return false;
}

std::unique_ptr<LiveViewer> ViewerSeam::Open(const std::string& name,
                                             Protocol protocol,
                                             const std::string& peer,
                                             const PlayTicket& ticket,
                                             Refusal& refusal) {
  // Before the name is looked up: a stranger learns not even whether it
  // is live.
  if (!Admits(name, peer, ticket)) {
    refusal = Refusal::NotSigned;
    return nullptr;
  }
  // Reserved as it is found: an edge's pull winding down for want of
  // viewers is either kept by this one or already gone from the registry.
  std::shared_ptr<StreamHub> hub = context_.registry.FindReserved(name);
  // Stands when there is no origin to ask; Pull may overwrite it.
  refusal = Refusal::NotFound;
  if (!hub && origin_ != nullptr) hub = origin_->Pull(name, refusal);
  if (!hub) {
    // An edge at its stream limit is full, not without the stream.
    if (refusal != Refusal::TooManyStreams) refusal = Refusal::NotFound;
    return nullptr;
  }
  if (!TakePlace()) {
    // No LiveViewer exists yet whose destructor would give the reservation back, so it is undone
    // here, in the destructor's order: Unreserve, then ViewerLeft.
    hub->Unreserve();
    // A pull this request started lingers out like any other.
    if (hub->Pulled() && origin_ != nullptr) origin_->ViewerLeft(hub);
    refusal = Refusal::TooManyViewers;
    return nullptr;
  }
  // From here the place owns the reservation and the slot. Plain `new`, because the constructor is
  // private and make_unique could not reach it.
  return std::unique_ptr<LiveViewer>(
      new LiveViewer(*this, std::move(hub), protocol, peer));
}

std::unique_ptr<LiveViewer> ViewerSeam::OpenInternal(
    std::shared_ptr<StreamHub> hub, const std::string& peer) {
  // The final `true` marks the place internal, which makes the destructor stop after
  // unsubscribing: nothing was reserved or counted here.
  return std::unique_ptr<LiveViewer>(
      new LiveViewer(*this, std::move(hub), Protocol::Http, peer, true));
}

LiveViewer::LiveViewer(ViewerSeam& seam, std::shared_ptr<StreamHub> hub,
                       Protocol protocol, std::string peer, bool internal)
    : seam_(seam),
      hub_(std::move(hub)),
      protocol_(protocol),
      peer_(std::move(peer)),
      internal_(internal) {}

LiveViewer::~LiveViewer() {
  // A viewer that leaves before the decision lets go of its callback, and
  // of the connection the callback holds, now.
  StopWaiting();
  // Null unless a Join succeeded.
  if (queue_) hub_->Unsubscribe(queue_.get());
  if (internal_) return;
  hub_->Unreserve();
  if (hub_->Pulled() && seam_.origin_ != nullptr)
    seam_.origin_->ViewerLeft(hub_);
  seam_.context_.counters.viewers.fetch_sub(1);
}

void LiveViewer::WhenDecided(std::function<void(bool live)> decided) {
  waiting_ = hub_->WhenDecided(std::move(decided));
}

bool LiveViewer::StopWaiting() {
  const uint64_t ticket = waiting_;
  // Cleared first, so a second call, such as the destructor's after an explicit one, returns false
  // without asking the hub again.
  waiting_ = 0;
  return ticket != 0 && hub_->CancelWait(ticket);
}

bool LiveViewer::Join(bool live, std::weak_ptr<ViewerWriter> writer,
                      Refusal& refusal) {
  return Join(
      live,
      [writer = std::move(writer)] {
        if (auto alive = writer.lock()) alive->Wake();
      },
      refusal);
}

bool LiveViewer::Join(bool live, std::function<void()> wake, Refusal& refusal) {
  auto queue = std::make_shared<ViewerQueue>(
      seam_.context_.options.viewerQueueBytes, std::move(wake));
  if (internal_) queue->MarkInternal();
  bool hadKeyFrame = false;
  // When `live` is false the hub is never subscribed to. On either failure `queue_` stays null,
  // while the place keeps its slot until it is destroyed.
  if (!live || !hub_->Subscribe(queue, hadKeyFrame)) {
    refusal = hub_->SourceFailed() ? Refusal::BadGateway : Refusal::NotFound;
    return false;
  }
  queue_ = std::move(queue);
  if (!internal_) {
    hub_->Describe(queue_.get(), ViewerInfo{protocol_, peer_,
                                            std::chrono::steady_clock::now()});
    seam_.context_.counters.viewersTotal.fetch_add(1);
  }
  // Subscribed first, then the fetch: see JoinSplicer.h.
  std::vector<SharedPacket> group;
  if (!seam_.context_.options.noGroup) {
    StreamList copies;
    seam_.context_.service.GetBufferedVideoStream(hub_->Id(), copies);
    group = hub_->ShareGroup(copies);
  }
  // Needed even with an empty group: until Start, live packets only wait in the queue.
  queue_->Start(hub_->Header(), group, hadKeyFrame);
  return true;
}

// Needs a Join that returned true, since `queue_` is used unchecked; CurrentState may be asked
// earlier and answers Joining.
ViewerQueue::State LiveViewer::Take(std::vector<Chunk>& out, size_t maxBytes,
                                    bool* emptied) {
  return queue_->Take(out, maxBytes, emptied);
}

ViewerQueue::State LiveViewer::CurrentState() const {
  return queue_ ? queue_->CurrentState() : ViewerQueue::State::Joining;
}

void LiveViewer::Sent(size_t bytes) {
  // Relaxed is enough for a running total that orders no other data.
  seam_.context_.counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
  if (hub_->Stats())
    hub_->Stats()->bytesOut.fetch_add(bytes, std::memory_order_relaxed);
}

void LiveViewer::CutSlow() {
  seam_.context_.counters.viewersCutSlow.fetch_add(1);
  if (hub_->Stats()) hub_->Stats()->viewersCutSlow.fetch_add(1);
  Log("[" + hub_->Name() + "] viewer " + peer_ +
      " cut: its send queue passed " +
      std::to_string(seam_.context_.options.viewerQueueBytes) + " bytes");
}

}  // namespace Server
}  // namespace Halvex
