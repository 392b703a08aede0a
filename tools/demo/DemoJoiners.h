// DemoJoiners: the late consumers. Each joins one random video stream at a
// random time in the middle of the run: it subscribes to the stream's live
// flow, fetches the stream's buffered group, and follows the live flow from
// there through a HostKit::JoinSplicer, which judges the seam.
//
// Thread-safety: SetUp, then Loop on one thread of its own while the service
// runs; Finish from any other thread ends the loop once the service's worker
// has stopped. Summarise after Loop has returned.

#ifndef HALVEX_TOOLS_DEMO_DEMO_JOINERS_H_
#define HALVEX_TOOLS_DEMO_DEMO_JOINERS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "DemoObserver.h"
#include "DemoOptions.h"
#include "DemoProducers.h"
#include "DemoSummary.h"
#include "Halvex/HostKit/JoinSplicer.h"
#include "Halvex/LiveMediaService.h"

namespace Halvex {
namespace Demo {

class DemoJoiners {
 public:
  DemoJoiners(const DemoOptions& options, LiveMediaService& service,
              const DemoProducers& producers, DemoObserver& observer);

  // Picks each joiner's stream and time within [start, end).
  void SetUp(Clock::time_point start, Clock::time_point end);
  // Joins each joiner when its time comes and feeds it its live flow, until
  // Finish; then takes what is left queued.
  void Loop();
  void Finish();

  uint64_t Joins() const { return joins_.load(std::memory_order_relaxed); }
  JoinSummary Summarise() const;

 private:
  struct Joiner {
    Joiner();
    uint32_t stream = 0;
    Clock::time_point at;
    bool joined = false;
    bool fetchFailed = false;
    uint64_t corrupt = 0;
    Subscriber subscriber;
    HostKit::JoinSplicer splicer;
  };

  void Join(Joiner& joiner);
  void Drain(Joiner& joiner);
  bool Intact(const Stream& packet, const StreamId& id) const;

  const DemoOptions& options_;
  LiveMediaService& service_;
  const DemoProducers& producers_;
  DemoObserver& observer_;
  std::vector<Joiner> joiners_;  // the loop's thread only, until it returns
  std::atomic<uint64_t> joins_{0};
  std::mutex control_;
  std::condition_variable wake_;
  bool finish_ = false;  // guarded by control_
};

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_JOINERS_H_
