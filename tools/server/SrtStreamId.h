// SrtStreamId: what an SRT caller asks for, decided from its stream id
// alone, before libsrt accepts the connection.
//
// The forms understood, NAME as in Routes.h (1 to 64 of [A-Za-z0-9_-]):
//
//   #!::r=NAME,m=publish     publish NAME (the access-control convention of
//   #!::r=NAME,m=request     watch NAME    SRT's stream ids; m defaults to
//   #!::r=NAME               watch NAME    request)
//   publish:NAME             publish NAME
//   publish:NAME:KEY         publish NAME with an access key
//   play:NAME                watch NAME
//   play:NAME:EXPIRES:TOKEN  watch NAME with a signed URL's expires and token
//   NAME                     watch NAME
//
// In the convention's form the key comes as s=KEY, a signed URL's values
// as expires=UNIX and token=HEX, u= and h= are read but not used, t= must be
// "stream" if given, and keys it does not define are ignored. A key is kept for
// the access check; nothing here judges it. Anything else is refused as
// malformed; m=bidirectional and t=file or t=auth are understood but not
// served, and are refused as not allowed.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_SRT_STREAM_ID_H_
#define HALVEX_TOOLS_SERVER_SRT_STREAM_ID_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Halvex {
namespace Server {

// libsrt's own bound on a stream id.
constexpr size_t MaxSrtStreamIdLength = 512;
constexpr size_t MaxAccessKeyLength = 128;

// Why a caller is refused: the HTTP status it matches, which an SRT
// listener sends as SRT_REJC_PREDEFINED + the status.
enum class SrtRefusal {
  None = 0,
  Malformed = 400,
  NotAllowed = 403,
  NotLive = 404,
  Taken = 409,
  Unavailable = 503,  // a server limit: streams, viewers, connections
};

const char* SrtRefusalText(SrtRefusal refusal);

enum class SrtMode { Watch, Publish };

struct SrtStreamId {
  SrtRefusal refusal = SrtRefusal::None;  // None: understood
  SrtMode mode = SrtMode::Watch;
  std::string name;
  std::string key;  // empty without one
  // A viewer's signed URL values (PlaySecret.h judges them); empty if none.
  std::string expires;
  std::string token;
  std::string text;  // the stream id as the caller sent it
};

SrtStreamId ParseSrtStreamId(std::string_view streamId);

// A stream id as a log line may quote it: the access key and the token
// of either form masked, other bytes than printable ASCII as '?', cut after
// LoggedStreamIdLength characters, in single quotes.
constexpr size_t LoggedStreamIdLength = 80;
std::string LoggedStreamId(std::string_view streamId);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_STREAM_ID_H_
