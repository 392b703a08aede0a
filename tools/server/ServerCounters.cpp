/*
 * Maps a refusal reason to a fixed string literal, which callers may keep without copying or
 * freeing it.
 */
#include "ServerCounters.h"

namespace Halvex {
namespace Server {

const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadRequest: return "bad_request";
    case Refusal::NotFound: return "not_found";
    case Refusal::MethodNotAllowed: return "method_not_allowed";
    case Refusal::Conflict: return "conflict";
    case Refusal::HeadersTooLarge: return "headers_too_large";
    case Refusal::TooManyViewers: return "too_many_viewers";
    case Refusal::TooManyStreams: return "too_many_streams";
    case Refusal::TooManyConnections: return "too_many_connections";
    case Refusal::BadGateway: return "bad_gateway";
    case Refusal::Unavailable: return "unavailable";
    case Refusal::Unauthorized: return "unauthorized";
    case Refusal::NoPublishKey: return "no_publish_key";
    case Refusal::NotSigned: return "not_signed";
    case Refusal::HookRefused: return "hook_refused";
    // Count is the array size, not a reason. Naming it, with no default case, lets the compiler
    // warn when a new reason has no label; Count and values outside the enum end up as "other".
    case Refusal::Count: break;
  }
  return "other";
}

}  // namespace Server
}  // namespace Halvex
