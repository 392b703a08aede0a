// SrtPublishGate: the session of an SRT publisher while --on-publish
// decides whether it may publish.
//
// libsrt calls its listen callback on the thread that receives every
// datagram of the port, so waiting there for a back end would stall every
// SRT connection. The caller is accepted instead and judged before any of
// its media is taken: the gate stops reading (what the caller sends waits
// in libsrt's receive buffer), and on the back end's answer either opens
// the real publisher session, which takes what waited, or closes the
// connection with a logged reason. A refused caller therefore sees its
// connection close rather than the reject code 1403.
//
// Thread-safety: the session's calls come on the SRT listener's thread.
// The answer callback may be called from any thread, once, also after the
// session ended; it only stores the answer and wakes the session.

#ifndef HALVEX_TOOLS_SERVER_SRT_PUBLISH_GATE_H_
#define HALVEX_TOOLS_SERVER_SRT_PUBLISH_GATE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Protocol.h"
#include "ServerCounters.h"
#include "SrtListener.h"

namespace Halvex {
namespace Server {

class SrtPublishGate final : public SrtSession {
 public:
  // Opens the publisher once allowed: its session, or null (the name was
  // taken meanwhile; the opener counts and logs why).
  using Opener = std::function<std::unique_ptr<SrtSession>(SrtConnection&)>;

  // `label` names the caller in the log ("[NAME] srt publisher ADDR");
  // without an answer within `patience` the caller is closed. `wake` is the
  // connection's waker.
  SrtPublishGate(ServerCounters& counters, std::string label,
                 std::chrono::milliseconds patience, Opener open,
                 std::function<void()> wake);
  ~SrtPublishGate() override;

  // For PublishSeam::Admit: the back end's answer.
  std::function<void(bool, Refusal)> Answer() const;

  bool OnReadable(SrtConnection& connection) override;
  bool OnWritable(SrtConnection& connection) override;
  bool Service(SrtConnection& connection, Clock::time_point now) override;
  void OnClosed(bool broken) override;

 private:
  struct Verdict;
  // Judges the stored answer: false to close the connection.
  bool Judge(SrtConnection& connection, Clock::time_point now);

  ServerCounters& counters_;
  const std::string label_;
  const Clock::time_point deadline_;
  Opener open_;
  std::shared_ptr<Verdict> verdict_;
  std::unique_ptr<SrtSession> publisher_;  // once allowed
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_PUBLISH_GATE_H_
