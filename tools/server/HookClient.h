// HookClient: the calls of one publish hook URL, on the server's
// io_context: POST the event's JSON, read the answer's header within the
// hook timeout (connect included), and say whether its status is 2xx. The
// body of the answer is never read, so a huge one costs nothing; a reset,
// a refused connect or a slow answer is a failure, logged with its reason
// and counted. A call never blocks a network thread.
//
// Thread-safety: Call may be called from any thread; each call runs on a
// strand of its own and calls back once, on a network thread.

#ifndef HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_
#define HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_

#include <functional>
#include <memory>
#include <string>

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

 private:
  boost::asio::io_context& ioc_;
  const HookUrl url_;
  const double timeoutSeconds_;
  const std::string what_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HOOK_CLIENT_H_
