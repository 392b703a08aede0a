/*
 * Turns the events of one publish session into the next step to take: each handler looks at
 * state_, moves it on and returns an Action for the session to carry out. OnRead and OnResume
 * follow the body, OnOutcome the ingest. An event that has no transition in the current state
 * leaves that state alone and returns None.
 */
#include "PublishLifecycle.h"

namespace Halvex {
namespace Server {

using Action = PublishLifecycle::Action;
using State = PublishLifecycle::State;

Action PublishLifecycle::OnRead(Read read) {
  switch (state_) {
    case State::Reading:
      switch (read) {
        case Read::More: return Action::Read;
        case Read::Full: state_ = State::Paused; return Action::None;
        case Read::Ended:
          state_ = State::Draining;
          // Set before FinishBody is returned, since the session then asks BodyEndedCleanly();
          // Broken and Malformed leave it false.
          bodyClean_ = true;
          return Action::FinishBody;
        case Read::Broken: state_ = State::BrokenOff; return Action::FinishBody;
        case Read::Malformed:
          state_ = State::Malformed;
          return Action::FinishBody;
      }
      return Action::None;
    case State::Cancelling:
      // The outcome is known: whatever the read brought is not wanted.
      state_ = State::Done;
      return Action::Answer;
    default: return Action::None;
  }
}

Action PublishLifecycle::OnResume() {
  // A late resume, say after the outcome ended a paused publish, must not start another read.
  if (state_ != State::Paused) return Action::None;
  state_ = State::Reading;
  return Action::Read;
}

Action PublishLifecycle::OnOutcome(Ingest::Outcome outcome) {
  outcome_ = outcome;
  switch (state_) {
    // A read is outstanding here, so the answer waits for OnRead to report it; Paused and Draining
    // have none and answer at once.
    case State::Reading: state_ = State::Cancelling; return Action::CancelRead;
    case State::Paused:
    case State::Draining: state_ = State::Done; return Action::Answer;
    case State::BrokenOff: state_ = State::Done; return Action::Close;
    case State::Malformed: state_ = State::Done; return Action::RefuseBody;
    default: return Action::None;
  }
}

const char* StateName(State state) {
  switch (state) {
    case State::Reading: return "reading";
    case State::Paused: return "paused";
    case State::Draining: return "draining";
    case State::BrokenOff: return "broken off";
    case State::Malformed: return "malformed";
    case State::Cancelling: return "cancelling";
    case State::Done: return "done";
  }
  return "unknown";
}

}  // namespace Server
}  // namespace Halvex
