/*
 * Turns the stream id an SRT caller sends into a mode, a name and optional credentials, or into
 * the refusal to answer with. ParseSrtStreamId bounds the length and hands the text to ParseForm,
 * which picks a form by its prefix; the forms it understands end in Understood, where the values
 * are checked and copied out of the caller's text. LoggedStreamId works on the raw text, apart
 * from the parser, so ids that fail to parse can be quoted too.
 */
#include "SrtStreamId.h"

#include <set>

#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

// Parsing and masking both go by these prefixes, so a form added to ParseForm needs its branch in
// LoggedStreamId too, or its key would reach the log.
constexpr std::string_view ConventionPrefix = "#!::";
constexpr std::string_view PublishPrefix = "publish:";
constexpr std::string_view PlayPrefix = "play:";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text.substr(0, prefix.size()) == prefix;
}

// Visible ASCII without the separators of either form.
bool IsValidKey(std::string_view key) {
  if (key.empty() || key.size() > MaxAccessKeyLength) return false;
  for (char c : key) {
    // The range leaves out space and control characters. Bytes from 0x80 up fail as well: they are
    // negative where char is signed and above 0x7e where it is not.
    if (c < 0x21 || c > 0x7e || c == ',' || c == ':') return false;
  }
  return true;
}

SrtStreamId Refused(SrtRefusal refusal) {
  SrtStreamId id;
  id.refusal = refusal;
  return id;
}

// A signed URL's values, as a viewer's stream id carries them.
struct Ticket {
  std::string_view expires;
  std::string_view token;
};

SrtStreamId Understood(SrtMode mode, std::string_view name,
                       std::string_view key, Ticket ticket = {}) {
  if (!IsValidStreamName(name)) return Refused(SrtRefusal::Malformed);
  for (std::string_view value : {key, ticket.expires, ticket.token}) {
    // Empty stands for "not given" here, so a form in which an empty value is an error has to
    // refuse it before calling.
    if (!value.empty() && !IsValidKey(value))
      return Refused(SrtRefusal::Malformed);
  }
  SrtStreamId id;
  id.mode = mode;
  id.name = std::string(name);
  id.key = std::string(key);
  id.expires = std::string(ticket.expires);
  id.token = std::string(ticket.token);
  return id;
}

// "NAME" or "NAME:EXPIRES:TOKEN", after "play:".
SrtStreamId ParsePlay(std::string_view rest) {
  const size_t first = rest.find(':');
  if (first == std::string_view::npos)
    return Understood(SrtMode::Watch, rest, {});
  const size_t second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return Refused(SrtRefusal::Malformed);
  // For "cam:1700:ab", first is 3 and second is 8, which gives expires "1700" and token "ab". A
  // further colon would land in the token, where IsValidKey refuses it.
  const Ticket ticket{rest.substr(first + 1, second - first - 1),
                      rest.substr(second + 1)};
  if (ticket.expires.empty() || ticket.token.empty())
    return Refused(SrtRefusal::Malformed);
  return Understood(SrtMode::Watch, rest.substr(0, first), {}, ticket);
}

// "key=value,key=value": every item has one '=' and a key, no key twice.
SrtStreamId ParseConvention(std::string_view items) {
  std::string_view name, mode = "request", type = "stream", key;
  Ticket ticket;
  bool haveName = false, haveKey = false;
  std::set<std::string_view> seen;
  while (true) {
    const size_t comma = items.find(',');
    const std::string_view item = items.substr(0, comma);
    // Splitting at the first '=' lets a value hold more of them: "s=a=b" has the key "a=b". An
    // empty item, as after the comma in "r=cam,", has no '=' and is refused.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return Refused(SrtRefusal::Malformed);
    }
    const std::string_view itemKey = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    // Repeats are refused for unknown keys too. The set holds views into the stream id, which
    // outlives it.
    if (!seen.insert(itemKey).second) return Refused(SrtRefusal::Malformed);
    if (itemKey == "r") {
      name = value;
      haveName = true;
    } else if (itemKey == "m") {
      mode = value;
    } else if (itemKey == "t") {
      type = value;
    } else if (itemKey == "s") {
      key = value;
      haveKey = true;
    } else if (itemKey == "expires") {
      ticket.expires = value;
    } else if (itemKey == "token") {
      ticket.token = value;
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  // haveKey tells "s=" with nothing after it, an error, from no s at all.
  if (!haveName || (haveKey && key.empty()))
    return Refused(SrtRefusal::Malformed);
  // The type is judged before the mode, so "r=cam,t=file,m=x" is answered as not allowed, not as
  // malformed.
  if (type == "file" || type == "auth") return Refused(SrtRefusal::NotAllowed);
  if (type != "stream") return Refused(SrtRefusal::Malformed);
  if (mode == "bidirectional") return Refused(SrtRefusal::NotAllowed);
  if (mode != "request" && mode != "publish")
    return Refused(SrtRefusal::Malformed);
  return Understood(mode == "publish" ? SrtMode::Publish : SrtMode::Watch, name,
                    key, ticket);
}

// Declared ahead because ParseSrtStreamId, outside the unnamed namespace, calls it before its
// definition.
SrtStreamId ParseForm(std::string_view streamId);

}  // namespace

const char* SrtRefusalText(SrtRefusal refusal) {
  switch (refusal) {
    case SrtRefusal::None: return "accepted";
    case SrtRefusal::Malformed: return "malformed stream id";
    case SrtRefusal::NotAllowed: return "not allowed";
    case SrtRefusal::NotLive: return "not live";
    case SrtRefusal::Taken: return "the stream is live already";
    case SrtRefusal::Unavailable: return "server at its limit";
  }
  return "refused";
}

std::string LoggedStreamId(std::string_view streamId) {
  std::string masked;
  if (StartsWith(streamId, PublishPrefix)) {
    const size_t colon = streamId.find(':', PublishPrefix.size());
    masked = std::string(streamId.substr(0, colon));
    if (colon != std::string_view::npos) masked += ":***";
  } else if (StartsWith(streamId, PlayPrefix)) {
    // play:NAME:EXPIRES:TOKEN: the token masked.
    const size_t first = streamId.find(':', PlayPrefix.size());
    // Without the test, a missing first colon would make first + 1 wrap to 0 and the search find
    // the colon of "play:" itself.
    const size_t last =
        first == std::string_view::npos ? first : streamId.find(':', first + 1);
    masked = std::string(streamId.substr(0, last));
    if (last != std::string_view::npos) masked += ":***";
  } else if (StartsWith(streamId, ConventionPrefix)) {
    masked = std::string(ConventionPrefix);
    std::string_view items = streamId.substr(ConventionPrefix.size());
    while (true) {
      const size_t comma = items.find(',');
      const std::string_view item = items.substr(0, comma);
      if (StartsWith(item, "s=")) {
        masked += "s=***";
      } else if (StartsWith(item, "token=")) {
        masked += "token=***";
      } else {
        masked += item;
      }
      if (comma == std::string_view::npos) break;
      masked += ',';
      items.remove_prefix(comma + 1);
    }
  } else {
    masked = std::string(streamId);
  }
  std::string out = "'";
  // The cut counts characters after masking. Replacing control characters keeps a line break in
  // the id from splitting the log line.
  for (size_t i = 0; i < masked.size() && i < LoggedStreamIdLength; ++i) {
    const char c = masked[i];
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (masked.size() > LoggedStreamIdLength) out += "...";
  return out + "'";
}

SrtStreamId ParseSrtStreamId(std::string_view streamId) {
  if (streamId.size() > MaxSrtStreamIdLength)
    return Refused(SrtRefusal::Malformed);
  SrtStreamId id = ParseForm(streamId);
  // Set for refused ids too, except those over the length limit, whose text stays empty.
  id.text = std::string(streamId);
  return id;
}

namespace {

SrtStreamId ParseForm(std::string_view streamId) {
  if (StartsWith(streamId, ConventionPrefix)) {
    return ParseConvention(streamId.substr(ConventionPrefix.size()));
  }
  if (StartsWith(streamId, PublishPrefix)) {
    const std::string_view rest = streamId.substr(PublishPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
      return Understood(SrtMode::Publish, rest, {});
    const std::string_view key = rest.substr(colon + 1);
    // An empty key after the colon is a mistake, not "no key".
    if (key.empty()) return Refused(SrtRefusal::Malformed);
    return Understood(SrtMode::Publish, rest.substr(0, colon), key);
  }
  if (StartsWith(streamId, PlayPrefix))
    return ParsePlay(streamId.substr(PlayPrefix.size()));
  // An unknown prefix ends here as well: "foo:cam" is taken for a name, and its colon fails the
  // name check.
  return Understood(SrtMode::Watch, streamId, {});
}

}  // namespace

}  // namespace Server
}  // namespace Halvex
