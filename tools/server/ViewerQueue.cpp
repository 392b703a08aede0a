/*
 * Holds one viewer's packets between the thread that delivers them and the writer that sends them,
 * under one mutex. Live packets wait aside while Joining; Start queues the header and the opening
 * group, then judges the waiting ones through the splicers, and from there Live judges directly.
 * Take hands chunks to the writer and notes when it has to wait, which the next Enqueue answers
 * with a wake. Going over the byte or entry limit cuts the viewer, and End lets what is queued
 * drain.
 */
#include "ViewerQueue.h"

#include <utility>

namespace Halvex {
namespace Server {
namespace {

Chunk ChunkOf(const SharedPacket& packet) {
  return Chunk{packet, TsBytes(*packet), TsSize(*packet)};
}

int64_t DtsOf(const Stream& packet) {
  PacketMarks marks;
  ReadMarks(&packet, marks);
  return marks.dts90k;
}

}  // namespace

ViewerQueue::ViewerQueue(size_t maxBytes, std::function<void()> wake)
    : maxBytes_(maxBytes),
      wake_(std::move(wake)),
      splicer_(ServerIdentity()),
      audioSplicer_(ServerIdentity(), HostKit::JoinStart::AtAnyPacket) {}

// Clears the flag as it reports it, so a burst of packets wakes a waiting writer once.
bool ViewerQueue::WakeIfWaiting() {
  if (!writerWaiting_) return false;
  writerWaiting_ = false;
  return true;
}

// Needs the mutex held. Everything unsent goes, so the writer's next Take returns Cut with no
// chunks.
void ViewerQueue::CutLocked() {
  state_ = State::Cut;
  queue_.clear();
  queuedBytes_ = 0;
  beforeStart_.clear();
  beforeStartBytes_ = 0;
  heldAudio_.clear();
  heldAudioBytes_ = 0;
}

// Returns whether the caller must call wake_ once the mutex is released. With a limit of 1000 and
// 900 queued, 100 more bytes fit and 101 cut the viewer.
bool ViewerQueue::Enqueue(Chunk chunk) {
  if (chunk.size == 0) return false;
  if (queuedBytes_ + chunk.size > maxBytes_ || queue_.size() >= MaxEntries) {
    CutLocked();
    // Also a writer stuck in a write: it has to close the connection.
    writerWaiting_ = false;
    return true;
  }
  queuedBytes_ += chunk.size;
  queue_.push_back(std::move(chunk));
  return WakeIfWaiting();
}

bool ViewerQueue::TakesAudio(const SharedPacket& packet) {
  if (!audioSplicer_.Spliced()) {
    // Audio before the viewer's first video could not be played with it.
    if (!splicer_.Spliced()) return false;
    const int64_t dts = DtsOf(*packet);
    // An unknown time on either side lets the audio through, as there is nothing to compare.
    if (dts != UnknownTime && videoFromDts_ != UnknownTime &&
        dts < videoFromDts_) {
      return false;
    }
  }
  // Asked last, so audio refused above never reaches the audio splicer.
  return audioSplicer_.Live(*packet) == HostKit::LiveVerdict::Next;
}

// The video that lets held audio go: the one after the key frame.
constexpr size_t VideoBeforeAudio = 2;

void ViewerQueue::Queue(const SharedPacket& packet, bool& wake) {
  if (packet->kind != VideoKind && videoQueued_ < VideoBeforeAudio) {
    // Held audio shares the limit with the queue, or a stream whose second video never comes could
    // hold it without bound.
    if (queuedBytes_ + heldAudioBytes_ + TsSize(*packet) > maxBytes_) {
      CutLocked();
      writerWaiting_ = false;
      wake = true;
      return;
    }
    heldAudioBytes_ += TsSize(*packet);
    heldAudio_.push_back(packet);
    return;
  }
  // Enqueue stands left of the ||, since a wake already due would otherwise skip it; the same
  // holds for the other calls here.
  wake = Enqueue(ChunkOf(packet)) || wake;
  // Equality lets this happen once, at the second video: V1 A1 A2 V2 is queued as V1 V2 A1 A2.
  if (packet->kind == VideoKind && ++videoQueued_ == VideoBeforeAudio) {
    ReleaseHeldAudio(wake);
  }
}

void ViewerQueue::ReleaseHeldAudio(bool& wake) {
  std::vector<SharedPacket> held;
  // Emptied before the loop, because an Enqueue that cuts clears heldAudio_ while the loop still
  // runs over these packets.
  held.swap(heldAudio_);
  heldAudioBytes_ = 0;
  for (const SharedPacket& packet : held) {
    if (state_ == State::Cut) return;
    wake = Enqueue(ChunkOf(packet)) || wake;
  }
}

void ViewerQueue::EndLocked(bool& wake) {
  // Nothing follows: the audio held for the next video goes now.
  ReleaseHeldAudio(wake);
  // The release may have cut the viewer, and Cut must not turn into Ended.
  if (state_ != State::Open) return;
  state_ = State::Ended;
  wake = WakeIfWaiting() || wake;
}

void ViewerQueue::Judge(const SharedPacket& packet, bool& wake) {
  if (packet->kind == VideoKind) {
    // Read before Live, which can change it: the first video accepted sets the time audio is
    // compared with.
    const bool spliced = splicer_.Spliced();
    if (splicer_.Live(*packet) != HostKit::LiveVerdict::Next) return;
    if (!spliced) videoFromDts_ = DtsOf(*packet);
  } else if (!TakesAudio(packet)) {
    return;
  }
  Queue(packet, wake);
}

void ViewerQueue::Live(const SharedPacket& packet) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ == State::Joining) {
      beforeStartBytes_ += TsSize(*packet);
      if (beforeStartBytes_ > maxBytes_ || beforeStart_.size() >= MaxEntries) {
        CutLocked();
        writerWaiting_ = false;
        wake = true;
      } else {
        beforeStart_.push_back(packet);
      }
    } else if (state_ == State::Open) {
      Judge(packet, wake);
    }
  }
  // Called outside the lock, so the callback may itself call Take, which locks the same mutex.
  if (wake) wake_();
}

void ViewerQueue::End() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ == State::Joining) {
      endedBeforeStart_ = true;
    } else if (state_ == State::Open) {
      EndLocked(wake);
    }
  }
  if (wake) wake_();
}

void ViewerQueue::Start(
    std::shared_ptr<const std::vector<unsigned char>> header,
    const std::vector<SharedPacket>& group, bool streamHadKeyFrame) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the first call counts; a later one changes nothing.
    if (state_ != State::Joining) return;
    state_ = State::Open;
    StreamList video;
    StreamList audio;
    for (const SharedPacket& packet : group) {
      (packet->kind == VideoKind ? video : audio)
          .push_back(const_cast<Stream*>(packet.get()));
    }
    // The splicers learn the group before any waiting packet is judged. The group's own packets
    // then go to Queue directly, without being judged.
    splicer_.Start(video, streamHadKeyFrame);
    audioSplicer_.Start(audio, false);
    if (!video.empty()) videoFromDts_ = DtsOf(*video.front());
    if (header && !header->empty()) {
      wake = Enqueue(Chunk{header, header->data(), header->size()}) || wake;
    }
    for (const SharedPacket& packet : group) {
      if (state_ != State::Open) break;
      Queue(packet, wake);
    }
    while (!beforeStart_.empty() && state_ == State::Open) {
      Judge(beforeStart_.front(), wake);
      beforeStart_.pop_front();
    }
    beforeStart_.clear();
    beforeStartBytes_ = 0;
    // An End that came while joining takes effect only now, behind the packets that arrived before
    // it.
    if (endedBeforeStart_ && state_ == State::Open) EndLocked(wake);
  }
  if (wake) wake_();
}

ViewerQueue::State ViewerQueue::Take(std::vector<Chunk>& out, size_t maxBytes,
                                     bool* emptied) {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t taken = 0;
  // The first chunk goes out whatever its size, or one larger than maxBytes would block the queue.
  // Sizes 300, 500 and 400 with a maxBytes of 1000 give the first two.
  while (!queue_.empty() &&
         (taken == 0 || taken + queue_.front().size <= maxBytes)) {
    taken += queue_.front().size;
    queuedBytes_ -= queue_.front().size;
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  const bool flowing = state_ == State::Joining || state_ == State::Open;
  const bool last = emptied != nullptr && taken > 0 && queue_.empty();
  // With `emptied` given, taking the last chunk already counts as waiting, which spares the writer
  // a further Take that finds nothing.
  if (flowing && (taken == 0 || last)) writerWaiting_ = true;
  if (emptied != nullptr) *emptied = flowing && last;
  // Ended can come back with chunks still queued, so a writer is done only when Take also adds
  // nothing.
  return state_;
}

ViewerQueue::State ViewerQueue::CurrentState() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_;
}

size_t ViewerQueue::QueuedBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queuedBytes_;
}

size_t ViewerQueue::GroupLength() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return splicer_.GroupLength();
}

uint64_t ViewerQueue::SpliceFaults() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return splicer_.Faults().Count() + audioSplicer_.Faults().Count();
}

}  // namespace Server
}  // namespace Halvex
