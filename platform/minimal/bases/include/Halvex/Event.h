// Event: a manually reset signal, reduced to what the module may ask of the
// platform's event.
//
// The minimal stand-in: Wait only looks and sleeps in turn, a millisecond
// at a time, so a module that needs a prompt wake-up cannot get one here.
//
// Thread-safety: Set, Reset and Wait may be called from any thread between
// Create and Close; Create and Close must not race with anything.

#ifndef HALVEX_EVENT_H_
#define HALVEX_EVENT_H_

#include <atomic>

#include "Halvex/BasesExport.h"

namespace Halvex {

class HALVEX_BASES_EXPORT Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Only a manually reset, unnamed event: non-zero for (1, 0 or 1, null);
  // zero otherwise, or if the event's state cannot be allocated.
  int Create(int manualReset, int initialState, const wchar_t* name);
  // Non-zero if the event is open.
  int Set();
  int Reset();
  // Non-zero once the event is signalled within about `milliseconds`.
  int Wait(unsigned int milliseconds);
  void Close();

 private:
  std::atomic<bool>* signalled_ = nullptr;  // the state; null while closed
};

}  // namespace Halvex

#endif  // HALVEX_EVENT_H_
