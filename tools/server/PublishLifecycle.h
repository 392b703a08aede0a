// PublishLifecycle: how one publish session ends, as a state machine. Two
// things end a publish and they race: the body (it ends cleanly, or breaks
// off) and the ingest (it reports an outcome, perhaps while the body still
// comes, as when it refuses what it reads). The session feeds the machine
// every event and does what it answers; the answer to the publisher is
// given once, or the connection closes without one.
//
//   Reading    a read of the body (or a wait before one) is outstanding
//   Paused     no read: the body queue is full, waiting for its resume
//   Draining   the body ended cleanly; waiting for the ingest's outcome
//   BrokenOff  the body broke off; waiting for the outcome, then close
//   Malformed  the body's framing is broken; waiting for the outcome, then
//              400: the publisher sent a bad request, not a short one
//   Cancelling the outcome came during a read: it is cancelled, and the
//              answer goes once it completes
//   Done       answered or closed: every later event is ignored
//
// Thread-safety: none; one session's strand drives it.

#ifndef HALVEX_TOOLS_SERVER_PUBLISH_LIFECYCLE_H_
#define HALVEX_TOOLS_SERVER_PUBLISH_LIFECYCLE_H_

#include "Ingest.h"

namespace Halvex {
namespace Server {

class PublishLifecycle {
 public:
  enum class State {
    Reading,
    Paused,
    Draining,
    BrokenOff,
    Malformed,
    Cancelling,
    Done
  };

  // What the session does next.
  enum class Action {
    None,
    Read,        // start the next read
    FinishBody,  // end the body queue: cleanly if BodyEndedCleanly()
    CancelRead,  // cancel the outstanding read (or wait)
    Answer,      // answer the publisher with Outcome()
    Close,       // close without an answer
    RefuseBody,  // answer 400: the body's framing is broken
  };

  // How a read ended.
  enum class Read {
    More,       // bytes went into the queue and it has room
    Full,       // the queue is full: wait for its resume
    Ended,      // the body is complete
    Broken,     // the connection broke or timed out
    Malformed,  // the body's framing is broken (a bad chunk size)
  };

  // A publish starts with its first read (or the 100-continue before it)
  // outstanding.
  Action OnRead(Read read);
  // The body queue drained enough to take more.
  Action OnResume();
  Action OnOutcome(Ingest::Outcome outcome);
  // The connection closed for another reason (the server stops).
  void OnClosed() { state_ = State::Done; }

  State Current() const { return state_; }
  bool BodyEndedCleanly() const { return bodyClean_; }
  Ingest::Outcome Outcome() const { return outcome_; }

 private:
  State state_ = State::Reading;
  bool bodyClean_ = false;
  Ingest::Outcome outcome_ = Ingest::Outcome::Failed;
};

const char* StateName(PublishLifecycle::State state);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PUBLISH_LIFECYCLE_H_
