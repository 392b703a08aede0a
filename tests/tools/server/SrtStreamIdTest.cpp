/*
 * Checks how SRT stream ids are parsed and how they are quoted in log lines. Each test walks a
 * table of ids, hands every row to ParseSrtStreamId or LoggedStreamId and compares the result with
 * the row's expected values. A refused id must leave nothing behind: its rows expect Watch and
 * empty strings, whatever fields came before the fault. The tests share no state, so a new case is
 * just a new row.
 */
#include "SrtStreamId.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace Halvex {
namespace Server {
namespace {

struct StreamIdCase {
  // A std::string, since one row holds a NUL byte: built with an explicit length of 5, it reaches
  // the parser whole instead of ending at "cam".
  std::string streamId;
  SrtRefusal refusal;
  SrtMode mode;
  // Borrowed, as is the key: some rows point into `longest` and `longKey`, which must therefore
  // outlive the table.
  const char* name;
  const char* key;
};

constexpr SrtRefusal Ok = SrtRefusal::None;
constexpr SrtRefusal Bad = SrtRefusal::Malformed;
constexpr SrtMode Pub = SrtMode::Publish;
constexpr SrtMode Watch = SrtMode::Watch;

TEST(SrtStreamId, EachFormNamesItsModeStreamAndKeyAndAnythingElseIsRefused) {
  // The longest name accepted; a row below appends one more 'n', making 65, and is refused.
  // `longKey` marks the bound for keys the same way.
  const std::string longest(64, 'n');
  const std::string longKey(MaxAccessKeyLength, 'k');
  // Fields may come in either order, a missing m means Watch, and an unknown field such as
  // x-custom is ignored, but an empty or repeated field refuses the id. NotAllowed is for values
  // that are recognised yet not served (t=file), Malformed for the rest (t=movie). A bare word is
  // a name to watch, even "publish" without its colon.
  const StreamIdCase cases[] = {
      // The convention's form.
      {"#!::r=cam1,m=publish", Ok, Pub, "cam1", ""},
      {"#!::m=publish,r=cam1", Ok, Pub, "cam1", ""},
      {"#!::r=cam1,m=request", Ok, Watch, "cam1", ""},
      {"#!::r=cam1", Ok, Watch, "cam1", ""},
      {"#!::r=cam1,m=publish,s=secret-1", Ok, Pub, "cam1", "secret-1"},
      {"#!::u=alice,h=example.com,t=stream,r=cam1,m=publish", Ok, Pub, "cam1",
       ""},
      {"#!::r=cam1,x-custom=1", Ok, Watch, "cam1", ""},
      {"#!::r=" + longest, Ok, Watch, longest.c_str(), ""},
      {"#!::r=cam1,m=bidirectional", SrtRefusal::NotAllowed, Watch, "", ""},
      {"#!::r=cam1,t=file", SrtRefusal::NotAllowed, Watch, "", ""},
      {"#!::r=cam1,t=auth", SrtRefusal::NotAllowed, Watch, "", ""},
      {"#!::r=cam1,t=movie", Bad, Watch, "", ""},
      {"#!::r=cam1,m=Publish", Bad, Watch, "", ""},
      {"#!::r=cam1,m=", Bad, Watch, "", ""},
      {"#!::m=publish", Bad, Watch, "", ""},
      {"#!::", Bad, Watch, "", ""},
      {"#!::r=", Bad, Watch, "", ""},
      {"#!::r=cam1,", Bad, Watch, "", ""},
      {"#!::,r=cam1", Bad, Watch, "", ""},
      {"#!::r=cam1,,m=publish", Bad, Watch, "", ""},
      {"#!::r=cam1,m", Bad, Watch, "", ""},
      {"#!::r=cam1,=x", Bad, Watch, "", ""},
      {"#!::r=cam1,r=cam2", Bad, Watch, "", ""},
      {"#!::r=cam1,m=publish,m=request", Bad, Watch, "", ""},
      {"#!::r=a/b", Bad, Watch, "", ""},
      {"#!::r=" + longest + "n", Bad, Watch, "", ""},
      {"#!::r=cam1,s=", Bad, Watch, "", ""},
      {"#!::r=cam1,s=a b", Bad, Watch, "", ""},
      {"#!:{r=cam1}", Bad, Watch, "", ""},
      {"#!:: r=cam1", Bad, Watch, "", ""},
      // The short forms.
      {"publish:cam1", Ok, Pub, "cam1", ""},
      {"publish:cam1:key_9.x", Ok, Pub, "cam1", "key_9.x"},
      {"publish:cam1:" + longKey, Ok, Pub, "cam1", longKey.c_str()},
      {"publish:cam1:" + longKey + "k", Bad, Watch, "", ""},
      {"publish:cam1:", Bad, Watch, "", ""},
      {"publish:cam1:a:b", Bad, Watch, "", ""},
      {"publish:cam1:a,b", Bad, Watch, "", ""},
      {"publish:cam1:caf\xc3\xa9", Bad, Watch, "", ""},
      {"publish:", Bad, Watch, "", ""},
      {"publish::key", Bad, Watch, "", ""},
      {"play:cam1", Ok, Watch, "cam1", ""},
      {"play:", Bad, Watch, "", ""},
      {"play:cam1:key", Bad, Watch, "", ""},
      {"cam1", Ok, Watch, "cam1", ""},
      {"A-z_09", Ok, Watch, "A-z_09", ""},
      {"publish", Ok, Watch, "publish", ""},
      {"Publish:cam1", Bad, Watch, "", ""},
      {"", Bad, Watch, "", ""},
      {"cam 1", Bad, Watch, "", ""},
      {"../cam1", Bad, Watch, "", ""},
      {std::string("cam\0"
                   "1",
                   5),
       Bad, Watch, "", ""},
      {"#!::r=cam1,s=" + std::string(MaxSrtStreamIdLength, 'k'), Bad, Watch, "",
       ""},
  };
  for (const StreamIdCase& c : cases) {
    SCOPED_TRACE(c.streamId);
    const SrtStreamId id = ParseSrtStreamId(c.streamId);
    EXPECT_EQ(id.refusal, c.refusal);
    EXPECT_EQ(id.mode, c.mode);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.key, c.key);
  }
}

TEST(SrtStreamId, AViewerCarriesASignedUrlsExpiresAndToken) {
  struct TicketCase {
    const char* streamId;
    SrtRefusal refusal;
    const char* expires;
    const char* token;
  };
  // The colon form needs both parts, so an empty expiry or token is refused; the field form takes
  // a token alone and leaves expires empty.
  const TicketCase cases[] = {
      {"play:cam1:1700000000:ab12", Ok, "1700000000", "ab12"},
      {"#!::r=cam1,m=request,expires=1700000000,token=ab12", Ok, "1700000000",
       "ab12"},
      {"#!::r=cam1,token=ab12", Ok, "", "ab12"},  // judged by the secret
      {"play:cam1::ab12", Bad, "", ""},
      {"play:cam1:1700000000:", Bad, "", ""},
      {"play:cam1:1:2:3", Bad, "", ""},
      {"#!::r=cam1,token=a b", Bad, "", ""},
  };
  for (const TicketCase& c : cases) {
    SCOPED_TRACE(c.streamId);
    const SrtStreamId id = ParseSrtStreamId(c.streamId);
    EXPECT_EQ(id.refusal, c.refusal);
    EXPECT_EQ(id.expires, c.expires);
    EXPECT_EQ(id.token, c.token);
    // Refused rows have no name to compare, but their expires and token were still checked to be
    // empty above.
    if (c.refusal == Ok) {
      EXPECT_EQ(id.name, "cam1");
    }
  }
}

TEST(SrtStreamId, LogLinesQuoteItWithoutItsKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"publish:cam1", "'publish:cam1'"},
      {"publish:cam1:secret", "'publish:cam1:***'"},
      {"publish:cam1:secret:more", "'publish:cam1:***'"},
      {"#!::r=cam1,s=secret,m=publish", "'#!::r=cam1,s=***,m=publish'"},
      {"#!::s=a,s=b", "'#!::s=***,s=***'"},
      {"play:cam1:1700000000:ab12", "'play:cam1:1700000000:***'"},
      {"#!::r=cam1,expires=1,token=ab12", "'#!::r=cam1,expires=1,token=***'"},
      {"play:cam\x01\n",
       "'play:cam?"
       "?'"},
      {std::string(100, 'n'),
       "'" + std::string(LoggedStreamIdLength, 'n') + "...'"},
  };
  for (const auto& [streamId, logged] : cases) {
    EXPECT_EQ(LoggedStreamId(streamId), logged) << streamId;
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
