/*
 * Drives the publish state machine through the orders in which the request body and the ingest can
 * finish. Each race is a list of steps: an event goes in, and the action that comes back must
 * match, so no sockets or threads are needed. Over a whole race at most one action may finish the
 * request, whether by an answer, a refusal or a plain close. A separate test checks which endings
 * of the body count as clean.
 */
#include "PublishLifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Action = PublishLifecycle::Action;
using Read = PublishLifecycle::Read;
using State = PublishLifecycle::State;
using Outcome = Ingest::Outcome;

// One event the session feeds the machine, and the action it expects.
struct Step {
  // Tells which of the fields below is passed on: read for ReadDone, outcome for IngestDone,
  // neither for the other two.
  enum { ReadDone, Resume, IngestDone, Closed } event;
  Read read = Read::More;
  Outcome outcome = Outcome::Ended;
  Action expect = Action::None;
};

// The outcome here is filler, since the loop passes only the read on for this event. The other
// builders fill their unused fields in the same way.
Step ReadDone(Read read, Action expect) {
  return {Step::ReadDone, read, Outcome::Ended, expect};
}
Step Resume(Action expect) {
  return {Step::Resume, Read::More, Outcome::Ended, expect};
}
Step IngestDone(Outcome outcome, Action expect) {
  return {Step::IngestDone, Read::More, outcome, expect};
}
// OnClosed returns no action, so None is what the loop sees.
Step Closed() {
  return {Step::Closed, Read::More, Outcome::Ended, Action::None};
}

struct Race {
  const char* label;
  std::vector<Step> steps;
  State end;
  Outcome answered;  // Outcome() at the end, where an answer went
};

TEST(PublishLifecycle, EachOrderOfBodyAndIngestEndsWithOneAnswerOrAClose) {
  // In the row where a full queue resumes, Full leaves no read outstanding, the first Resume
  // starts one, and the second returns None because that read is still out. Two reads at once
  // would be the result otherwise. A refusal during a read first cancels it and answers only when
  // it has returned.
  const Race races[] = {
      {"body ends, then the ingest",
       {ReadDone(Read::More, Action::Read),
        ReadDone(Read::Ended, Action::FinishBody),
        IngestDone(Outcome::Ended, Action::Answer)},
       State::Done,
       Outcome::Ended},
      {"the ingest refuses while a read is outstanding: cancel, answer when it "
       "returns",
       {IngestDone(Outcome::NotTransportStream, Action::CancelRead),
        ReadDone(Read::More, Action::Answer),
        ReadDone(Read::More, Action::None)},
       State::Done,
       Outcome::NotTransportStream},
      {"the cancelled read comes back broken: still one answer",
       {IngestDone(Outcome::Failed, Action::CancelRead),
        ReadDone(Read::Broken, Action::Answer)},
       State::Done,
       Outcome::Failed},
      {"the ingest ends while the body waits for room: answer at once, read no "
       "more",
       {ReadDone(Read::Full, Action::None),
        IngestDone(Outcome::NotTransportStream, Action::Answer),
        Resume(Action::None)},
       State::Done,
       Outcome::NotTransportStream},
      {"a full queue resumes into the next read",
       {ReadDone(Read::Full, Action::None), Resume(Action::Read),
        Resume(Action::None), ReadDone(Read::Ended, Action::FinishBody),
        IngestDone(Outcome::Ended, Action::Answer)},
       State::Done,
       Outcome::Ended},
      {"a body that broke off closes without an answer",
       {ReadDone(Read::Broken, Action::FinishBody),
        IngestDone(Outcome::BrokenOff, Action::Close),
        ReadDone(Read::More, Action::None)},
       State::Done,
       Outcome::BrokenOff},
      {"a body whose framing is broken gets its 400 once the ingest has ended",
       {ReadDone(Read::More, Action::Read),
        ReadDone(Read::Malformed, Action::FinishBody), Resume(Action::None),
        IngestDone(Outcome::BrokenOff, Action::RefuseBody)},
       State::Done,
       Outcome::BrokenOff},
      {"a resume after the body ended starts no read",
       {ReadDone(Read::Ended, Action::FinishBody), Resume(Action::None),
        IngestDone(Outcome::Ended, Action::Answer)},
       State::Done,
       Outcome::Ended},
      {"closed by the server: the outcome that follows does nothing",
       {ReadDone(Read::More, Action::Read), Closed(),
        IngestDone(Outcome::BrokenOff, Action::None), Resume(Action::None)},
       State::Done,
       Outcome::BrokenOff},
      {"a second outcome is ignored",
       {ReadDone(Read::Ended, Action::FinishBody),
        IngestDone(Outcome::Ended, Action::Answer),
        IngestDone(Outcome::Failed, Action::None)},
       State::Done,
       Outcome::Failed},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.label);
    // A new machine already counts one read as outstanding: an outcome as the very first event
    // yields CancelRead, not Answer.
    PublishLifecycle machine;
    int answers = 0;
    for (size_t i = 0; i < race.steps.size(); ++i) {
      const Step& step = race.steps[i];
      Action action = Action::None;
      switch (step.event) {
        case Step::ReadDone: action = machine.OnRead(step.read); break;
        case Step::Resume: action = machine.OnResume(); break;
        case Step::IngestDone: action = machine.OnOutcome(step.outcome); break;
        case Step::Closed: machine.OnClosed(); break;
      }
      EXPECT_EQ(action, step.expect)
          << "step " << i << ", now " << StateName(machine.Current());
      // These three finish the request, so they share one counter.
      if (action == Action::Answer || action == Action::Close ||
          action == Action::RefuseBody) {
        ++answers;
      }
    }
    EXPECT_EQ(machine.Current(), race.end) << StateName(machine.Current());
    // Not exactly one, because the race closed by the server ends with none.
    EXPECT_LE(answers, 1);
    // An outcome is stored even after Done. The last race answers for Ended, then gets Failed, and
    // Failed is what Outcome() returns.
    EXPECT_EQ(machine.Outcome(), race.answered);
  }
}

TEST(PublishLifecycle, OnlyACompleteBodyEndsTheQueueCleanly) {
  PublishLifecycle complete;
  EXPECT_EQ(complete.OnRead(Read::Ended), Action::FinishBody);
  EXPECT_TRUE(complete.BodyEndedCleanly());
  // Both still yield FinishBody, since the ingest has to be told that no more is coming. Only
  // BodyEndedCleanly tells such an end from a complete body.
  for (Read read : {Read::Broken, Read::Malformed}) {
    PublishLifecycle broken;
    EXPECT_EQ(broken.OnRead(read), Action::FinishBody);
    EXPECT_FALSE(broken.BodyEndedCleanly());
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
