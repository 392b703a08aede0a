// Event: a signal that one thread raises and others wait on.
//
// Thread-safety: Set, Reset, Wait and WaitAny may be called from any thread at
// any time between Create and Close. Create and Close must not race with any
// other operation on the same event. Wait blocks the caller for at most the
// given time; Set and Reset never block for long, and Set on an event that is
// already signalled costs one atomic load.

#ifndef HALVEX_EVENT_H_
#define HALVEX_EVENT_H_

#include <atomic>

#include "Halvex/BasesExport.h"

namespace Halvex {

class HALVEX_BASES_EXPORT Event {
 public:
  // A wait without a time limit.
  static constexpr unsigned int Infinite = 0xFFFFFFFFu;

  Event();
  // Closes the event if it is still open.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Makes the event usable. `manualReset` non-zero: once Set, the event stays
  // signalled until Reset; zero: a successful wait unsignals it again.
  // `initialState` non-zero starts it signalled. Names are not supported and
  // `name` must be null. Returns non-zero on success, zero if the event's
  // state could not be allocated or a name was given. Creating an event that
  // is already open changes nothing and succeeds.
  int Create(int manualReset, int initialState, const wchar_t* name);

  // Signals the event and wakes its waiters. Zero if the event is not open.
  int Set();
  // Unsignals the event. Zero if the event is not open.
  int Reset();

  // Waits until the event is signalled, at most `milliseconds` (0: only
  // looks; Infinite: no limit). Non-zero if it was signalled; zero on time
  // out or if the event is not open.
  int Wait(unsigned int milliseconds);

  // Waits until any of `count` events is signalled, at most `milliseconds`.
  // Returns the index of a signalled event, or -1 on time out. Events that
  // are not open are never signalled. A worker that serves several queues
  // sleeps on all of their events at once with this, instead of taking turns
  // on each with a timed wait.
  static int WaitAny(Event* const* events, int count,
                     unsigned int milliseconds);

  // Ends the use of the event and releases its state. Any thread still
  // waiting must have returned first.
  void Close();

  // Non-zero between a successful Create and Close.
  int IsOpen() const;

 private:
  struct State;
  struct Waiter;
  static bool TryConsume(State* state);

  std::atomic<State*> state_;
};

}  // namespace Halvex

#endif  // HALVEX_EVENT_H_
