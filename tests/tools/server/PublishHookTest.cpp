/*
 * Checks how a hook URL is split into host, port, target and TLS flag, and how a publish event
 * becomes a JSON body. A port has to be written out, even for https.
 */
#include "PublishHook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace Halvex {
namespace Server {
namespace {

TEST(PublishHook, TakesOnlyAnHttpOrHttpsUrlWithAHostAndAPort) {
  // An absent path becomes "/", and the brackets around an IPv6 host are dropped. Ports 0 and
  // 65536 fall just outside the range. A space or line break would end the target early in an HTTP
  // request line.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
    const char* target;
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:8000/hooks/publish?x=1", true, "127.0.0.1", 8000,
       "/hooks/publish?x=1", false},
      {"http://backend.local:80", true, "backend.local", 80, "/", false},
      {"http://[::1]:9/", true, "::1", 9, "/", false},
      {"https://127.0.0.1:443/", true, "127.0.0.1", 443, "/", true},
      {"https://127.0.0.1/", false, "", 0, "", false},
      {"ftp://127.0.0.1:21/", false, "", 0, "", false},
      {"http://127.0.0.1/", false, "", 0, "", false},
      {"http://:80/", false, "", 0, "", false},
      {"http://127.0.0.1:0/", false, "", 0, "", false},
      {"http://127.0.0.1:65536/", false, "", 0, "", false},
      {"http://127.0.0.1:80/a b", false, "", 0, "", false},
      {"http://127.0.0.1:80/a\r\nX: y", false, "", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HookUrl url;
    std::string error;
    ASSERT_EQ(ParseHookUrl(c.text, url, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("http://HOST:PORT/PATH"), std::string::npos);
      continue;
    }
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.tls, c.tls);
  }
}

// The byte 0xFF can't occur in UTF-8, so it arrives as U+FFFD, the bytes EF BF BD, and the body
// still parses as JSON.
TEST(PublishHook, BodyCarriesTheQueryAsSentEvenWhenItIsNotUtf8) {
  const auto body = nlohmann::json::parse(
      HookBody(HookEvent{"cam", "http", "127.0.0.1:5000", "key=a\"b&x=\xff"}));
  EXPECT_EQ(body["name"], "cam");
  EXPECT_EQ(body["protocol"], "http");
  EXPECT_EQ(body["remote"], "127.0.0.1:5000");
  EXPECT_EQ(body["query"], "key=a\"b&x=\xef\xbf\xbd");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
