/*
 * Takes a publish from its key check to the end of its ingest. Admit can ask the hook first, Claim
 * reserves the name and makes the body queue, and Start builds the ingest that reads that queue.
 * The ingest reports back through one callback, which logs, tells the caller and the hook, and
 * then lowers running_. The mutex guards the ingest list, that count and the stop state, while
 * joins and end callbacks run outside it because they may need the lock themselves.
 */
#include "PublishSeam.h"

#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

PublishSeam::PublishSeam(
    Context context,
    std::function<void(const std::shared_ptr<StreamHub>&)> claimed)
    : context_(context), claimed_(std::move(claimed)) {}

PublishSeam::~PublishSeam() {
  // The ingests are moved out so that they are destroyed after the lock is released: joining under
  // it would deadlock with a last callback waiting for mutex_ in Ended().
  std::vector<std::unique_ptr<Ingest>> ingests;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& ingest : ingests_) ingest->Stop();
    ingests.swap(ingests_);
  }
  // Destroying joins the threads; their last callbacks may still run.
}

bool PublishSeam::KeyAccepted(const std::string& name,
                              const PublishSource& source,
                              const std::string& key) const {
  if (keys_ == nullptr || source.pulled || keys_->Accepts(name, key))
    return true;
  Log("[" + name + "] publish refused from " + source.from + ": " +
      (key.empty() ? "no key" : "wrong key"));
  return false;
}

// Admission reserves nothing: two sources can both be admitted for one name, and Claim, which
// checks the key again, settles which gets it.
void PublishSeam::Admit(const std::string& name, const PublishSource& source,
                        const std::string& key, const std::string& query,
                        std::function<void(bool, Refusal)> then) {
  if (!KeyAccepted(name, source, key))
    return then(false, Refusal::NoPublishKey);
  // Refusal::Count only fills the argument here; the refusal has a meaning only when the first
  // argument is false.
  if (!ask_ || source.pulled) return then(true, Refusal::Count);
  HookEvent event{name, ProtocolName(source.protocol), source.from, query};
  ask_(event, [name, from = source.from, then = std::move(then)](bool allowed) {
    if (!allowed)
      Log("[" + name + "] publish refused from " + from + ": the hook said no");
    then(allowed, Refusal::HookRefused);
  });
}

std::optional<Publication> PublishSeam::Claim(const std::string& name,
                                              const PublishSource& source,
                                              const std::string& key,
                                              Refusal& refusal) {
  if (!KeyAccepted(name, source, key)) {
    refusal = Refusal::NoPublishKey;
    return std::nullopt;
  }
  std::shared_ptr<StreamHub> hub = context_.registry.Claim(
      name, source.pulled, context_.options.maxStreams, source.protocol);
  if (!hub) {
    // The registry's null does not say why, so a second lookup decides: a name that is present
    // means Conflict, an absent one means the limit was reached.
    refusal = context_.registry.Find(name) ? Refusal::Conflict
                                           : Refusal::TooManyStreams;
    return std::nullopt;
  }
  context_.counters.publishesTotal.fetch_add(1);
  Log("[" + name + "] " + (source.pulled ? "edge pull" : "publish") + " from " +
      source.from);
  if (claimed_) claimed_(hub);
  Publication publication;
  publication.hub = std::move(hub);
  publication.body =
      std::make_shared<ByteQueue>(context_.options.publishBufferBytes);
  publication.source = source;
  return publication;
}

void PublishSeam::Start(const Publication& publication, ContainerFormat format,
                        OutcomeCallback outcome) {
  // Finished ingests stay in the list until a later Start clears them here, or the seam is
  // destroyed.
  Reap();
  const std::string name = publication.hub->Name();
  const bool pulled = publication.source.pulled;
  const std::string protocolName = ProtocolName(publication.source.protocol);
  const std::string from = publication.source.from;
  auto done = [this, name, pulled, format, protocolName, from,
               outcome = std::move(outcome)](Ingest::Outcome result,
                                             const std::string& detail) {
    if (pulled) {
      Log("[" + name + "] edge pull " + OutcomeText(result, format));
    } else {
      Log("[" + name + "] publish " + OutcomeText(result, format) +
          (detail.empty() ? "" : " (" + detail + ")"));
    }
    if (outcome) outcome(result, detail);
    if (ended_ && !pulled)
      ended_(HookEvent{name, protocolName, from, std::string()});
    // Comes last, so that callbacks given to StopAll run after this publish's outcome and its hook
    // call.
    Ended();
  };
  if (recorder_ != nullptr && !pulled) {
    // Decided on the ingest's thread before its first push: the recording
    // sees the stream from its first key frame.
    Recorder* recorder = recorder_;
    // The callback is handed to the hub itself, so it holds a weak pointer: a shared one could
    // keep the hub alive through its own callback.
    std::weak_ptr<StreamHub> weak = publication.hub;
    publication.hub->WhenDecided([recorder, weak](bool live) {
      std::shared_ptr<StreamHub> hub = weak.lock();
      if (live && hub) hub->AddTap(recorder->Start(hub->Name(), hub->Header()));
    });
  }
  auto ingest = std::make_unique<Ingest>(
      Ingest::Context{context_.service, context_.registry, context_.counters,
                      context_.options.maxFrameBytes,
                      context_.options.reconnectGraceSeconds},
      publication.hub, publication.body, format, std::move(done));
  Ingest* started = ingest.get();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ingests_.push_back(std::move(ingest));
    // Counted before the ingest starts: one that ended at once would otherwise take the unsigned
    // count below zero.
    ++running_;
    stopping = stopping_;
  }
  started->Start();
  // StopAll's loop ran before this ingest was listed, so it is stopped here.
  if (stopping) started->Stop();
}

void PublishSeam::StopAll(std::function<void()> ended) {
  bool none = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    for (auto& ingest : ingests_) ingest->Stop();
    // The count is checked and the callback stored under one lock; otherwise the last ingest could
    // end between the two and the callback would never run.
    none = running_ == 0;
    if (!none && ended) whenEnded_.push_back(std::move(ended));
  }
  if (none && ended) ended();
}

bool PublishSeam::StopPublish(const std::shared_ptr<StreamHub>& hub) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& ingest : ingests_) {
    // An ingest that finished but is not yet reaped still names its hub, so it is passed over and
    // does not count as stopped.
    if (ingest->Hub() == hub && !ingest->Finished()) {
      ingest->Stop();
      return true;
    }
  }
  return false;
}

size_t PublishSeam::Running() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return running_;
}

void PublishSeam::Ended() {
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --running_;
    // With two ingests running, the first end leaves 1 and calls nothing; the second reaches 0 and
    // takes the whole list, so each callback runs once.
    if (running_ == 0 && stopping_) ended.swap(whenEnded_);
  }
  for (auto& then : ended) then();
}

void PublishSeam::Reap() {
  // Finished ingests are collected under the lock and destroyed after it, so a join never holds up
  // other callers.
  std::vector<std::unique_ptr<Ingest>> finished;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto at = ingests_.begin(); at != ingests_.end();) {
      if ((*at)->Finished()) {
        finished.push_back(std::move(*at));
        at = ingests_.erase(at);
      } else {
        ++at;
      }
    }
  }
  // Destroying joins threads that have ended already.
}

}  // namespace Server
}  // namespace Halvex
