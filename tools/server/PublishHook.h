// PublishHook: what the publish hooks (--on-publish, --on-publish-done)
// send and how their answers are judged, without a socket: the URL, the
// JSON body, and the verdict of a status. HookClient (on Beast) makes the
// calls.
//
// A hook URL is http://HOST:PORT/PATH (HOST a name or an address, PORT
// needed, PATH optional). The body is {"name", "protocol", "remote",
// "query"}: the query as the publisher sent it, its key too, since the back
// end may decide on it; the server never logs it.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_PUBLISH_HOOK_H_
#define HALVEX_TOOLS_SERVER_PUBLISH_HOOK_H_

#include <cstdint>
#include <string>

namespace Halvex {
namespace Server {

struct HookUrl {
  std::string host;
  uint16_t port = 0;
  std::string target = "/";  // the path and query
  bool tls = false;          // https://
};

// Parses `text`; false with a one-line `error` for anything but an
// http:// or https:// URL with a host and a port.
bool ParseHookUrl(const std::string& text, HookUrl& url, std::string& error);

// One publish, as a hook is told of it.
struct HookEvent {
  std::string name;
  std::string protocol;
  std::string remote;
  std::string query;
};

std::string HookBody(const HookEvent& event);

// The bytes of a hook's answer header the server reads; it never reads
// the body, so an answer of any size costs no more than this.
constexpr size_t MaxHookHeaderBytes = 8192;

// Whether an answer's status allows the publish: any 2xx.
constexpr bool HookAllows(unsigned status) {
  return status >= 200 && status <= 299;
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PUBLISH_HOOK_H_
