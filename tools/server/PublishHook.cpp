/*
 * Splits a hook URL into host, port, target and a TLS flag, and builds the JSON text of a publish
 * event. ParseHookUrl fills url as it goes, so after a false return some fields may already be
 * changed and only error is meaningful.
 */
#include "PublishHook.h"

#include <nlohmann/json.hpp>

namespace Halvex {
namespace Server {

bool ParseHookUrl(const std::string& text, HookUrl& url, std::string& error) {
  url.tls = text.compare(0, 8, "https://") == 0;
  const std::string scheme = url.tls ? "https://" : "http://";
  // Set up front so that each early return below carries it; only the success path clears it.
  error =
      "a hook URL is http://HOST:PORT/PATH or https://HOST:PORT/PATH, "
      "not '" +
      text + "'";
  if (text.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = text.substr(scheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last colon is the port's, since a bracketed IPv6 host has colons of its own.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size())
    return false;
  url.host = authority.substr(0, colon);
  if (url.host.size() >= 2 && url.host.front() == '[' &&
      url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  const std::string digits = authority.substr(colon + 1);
  // Digits cannot be empty here, and at most five of them means stoul neither throws nor
  // overflows; 99999 passes this test and fails the range test below.
  if (url.host.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) return false;
  // Spaces, control characters and bytes outside ASCII are refused; where char is signed, the
  // latter are negative and caught by the first test.
  for (char c : url.target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  url.port = static_cast<uint16_t>(port);
  error.clear();
  return true;
}

std::string HookBody(const HookEvent& event) {
  // Invalid UTF-8 in the query is replaced, never a reason to throw.
  return nlohmann::json{{"name", event.name},
                        {"protocol", event.protocol},
                        {"remote", event.remote},
                        {"query", event.query}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Server
}  // namespace Halvex
