// HookClient: the calls of one publish hook URL, on the server's
// io_context: POST the event's JSON, read the answer's header within the
// hook timeout (connect included), and say whether its status is 2xx. The
// body of the answer is never read, so a huge one costs nothing; a reset,
// a refused connect or a slow answer is a failure, logged with its reason
// and counted. A call never blocks a network thread.
//
// Thread-safety: Call and WhenIdle may be called from any thread; each call
// runs on a strand of its own and calls back once, on a network thread.

#ifndef HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_
#define HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include "PublishHook.h"

namespace Halvex {
namespace Server {

class HookClient {
 public:
  // `what` names the hook in the log ("on-publish").
  // `tls` checks an https:// hook's certificate (null for http://).
  HookClient(boost::asio::io_context& ioc, HookUrl url, double timeoutSeconds,
             std::string what,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // `done` gets the answer's status, or 0 for no (whole) answer in time.
  void Call(const HookEvent& event, std::function<void(unsigned status)> done);

  // Calls `idle` once no call is in flight: at once, on this thread, if
  // none is; otherwise after the last one's `done`, on its network thread.
  // A server that stops waits here, so that the ends its publishes told are
  // sent before the io_context stops. Never blocks.
  void WhenIdle(std::function<void()> idle);

 private:
  struct Flights {
    std::mutex lock;
    size_t calls = 0;                         // guarded by lock
    std::vector<std::function<void()>> idle;  // guarded by lock
  };

  boost::asio::io_context& ioc_;
  const HookUrl url_;
  const double timeoutSeconds_;
  const std::string what_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  // Shared with the calls, which may answer after a stopped server let
  // this client go.
  const std::shared_ptr<Flights> flights_ = std::make_shared<Flights>();
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_
