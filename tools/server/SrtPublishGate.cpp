/*
 * Keeps an accepted SRT publisher unread until the answer on its publish arrives, then puts the
 * real session in its own place. The answer may come from another thread: the callback stores it
 * in a shared Verdict and wakes the listener, whose next Service call judges it. Once the opener
 * has returned a publisher, all session calls pass straight through to it.
 */
#include "SrtPublishGate.h"

#include <atomic>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

// Shared between the gate and its answer callbacks, so that an answer coming after the gate is
// gone still finds valid memory.
struct SrtPublishGate::Verdict {
  enum : int { Waiting, Allowed, Refused };
  explicit Verdict(std::function<void()> wakeSession)
      : wake(std::move(wakeSession)) {}
  const std::function<void()> wake;
  std::atomic<int> answer{Waiting};
  std::atomic<Refusal> refusal{Refusal::HookRefused};
};

SrtPublishGate::SrtPublishGate(ServerCounters& counters, std::string label,
                               std::chrono::milliseconds patience, Opener open,
                               std::function<void()> wake)
    : counters_(counters),
      label_(std::move(label)),
      deadline_(Clock::now() + patience),
      open_(std::move(open)),
      verdict_(std::make_shared<Verdict>(std::move(wake))) {}

SrtPublishGate::~SrtPublishGate() = default;

std::function<void(bool, Refusal)> SrtPublishGate::Answer() const {
  std::shared_ptr<Verdict> verdict = verdict_;
  return [verdict](bool allowed, Refusal refusal) {
    // The reason goes in before the answer: Judge reads it only after it has seen Refused, and in
    // the other order could find the initial HookRefused.
    verdict->refusal.store(refusal);
    verdict->answer.store(allowed ? Verdict::Allowed : Verdict::Refused);
    verdict->wake();
  };
}

bool SrtPublishGate::OnReadable(SrtConnection& connection) {
  if (publisher_) return publisher_->OnReadable(connection);
  // Nothing is taken before the answer: it waits in libsrt's buffer.
  connection.PauseReading(true);
  return true;
}

bool SrtPublishGate::OnWritable(SrtConnection& connection) {
  return publisher_ ? publisher_->OnWritable(connection) : true;
}

bool SrtPublishGate::Service(SrtConnection& connection, Clock::time_point now) {
  if (publisher_) return publisher_->Service(connection, now);
  return Judge(connection, now);
}

bool SrtPublishGate::Judge(SrtConnection& connection, Clock::time_point now) {
  switch (verdict_->answer.load()) {
    case Verdict::Waiting:
      // The deadline counts only while nothing is stored, so a late answer that is already here is
      // still honoured.
      if (now < deadline_) return true;
      counters_.Refuse(Refusal::HookRefused, Protocol::Srt);
      Log(label_ + " closed: the publish was not decided in time");
      return false;
    case Verdict::Refused: {
      const Refusal refusal = verdict_->refusal.load();
      counters_.Refuse(refusal, Protocol::Srt);
      Log(label_ + " closed: " +
          (refusal == Refusal::NoPublishKey
               ? "a publish needs a key for its name"
               : "the publish was not allowed (the --on-publish check "
                 "refused it or did not answer)"));
      return false;
    }
    default: break;
  }
  publisher_ = open_(connection);
  if (!publisher_) return false;
  // Resumed before the first read, because the publisher may pause again inside OnReadable when
  // its queue fills, and that pause has to stand.
  connection.PauseReading(false);
  return publisher_->OnReadable(connection);
}

void SrtPublishGate::OnClosed(bool broken) {
  if (publisher_) publisher_->OnClosed(broken);
}

}  // namespace Server
}  // namespace Halvex
