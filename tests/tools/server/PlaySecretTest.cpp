/*
 * Ties play tokens to HMAC-SHA256 over the name, a colon and the expiry text, then checks which
 * verdict each altered request gets. One fixed vector pins Sign to an outside implementation, and
 * the table varies that vector's name, expiry, token or clock. Loading is tested apart from
 * signing: where the secret may come from, and what a refusal reports.
 */
#include "PlaySecret.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace Halvex {
namespace Server {
namespace {

const std::string Secret = "play-secret-0123456789";
// HMAC-SHA256(Secret, "cam:2000000000"), made with Python's hmac module.
const std::string CamToken =
    "92bfc29a707c8582b11da01bddcbcd44158e5174731accfce893df8b4e340ca9";
// Lies between the two expiry times used below, so 1800000000 is past and 2000000000 is still
// ahead.
constexpr int64_t Now = 1900000000;

TEST(PlaySecret, SignsAsAnyHmacSha256Does) {
  EXPECT_EQ(PlaySecret(Secret).Sign("cam", "2000000000"), CamToken);
}

TEST(PlaySecret, AllowsOnlyAnUnexpiredTokenOfTheName) {
  const PlaySecret secret(Secret);
  std::string upper = CamToken;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = CamToken;
  flipped[63] = flipped[63] == '9' ? '8' : '9';
  // Signed with the right secret in its row, so only the clock can refuse it.
  const std::string past = "1800000000";
  using V = PlaySecret::Verdict;
  // Wrong for "02000000000" shows that the signature covers the expiry as text: the number is the
  // same, the signed bytes are not. The token "in uppercase hex" passes because hex digits count
  // in either case.
  struct Case {
    const char* label;
    std::string name, expires, token;
    int64_t now;
    V verdict;
  } cases[] = {
      {"the token", "cam", "2000000000", CamToken, Now, V::Allowed},
      {"in uppercase hex", "cam", "2000000000", upper, Now, V::Allowed},
      {"the last second", "cam", "2000000000", CamToken, 2000000000,
       V::Allowed},
      {"a second late", "cam", "2000000000", CamToken, 2000000001, V::Expired},
      {"expired long ago", "cam", past, secret.Sign("cam", past), Now,
       V::Expired},
      {"another name", "cam2", "2000000000", CamToken, Now, V::Wrong},
      {"another expires", "cam", "2000000001", CamToken, Now, V::Wrong},
      {"leading zero", "cam", "02000000000", CamToken, Now, V::Wrong},
      {"one bit off", "cam", "2000000000", flipped, Now, V::Wrong},
      {"no token", "cam", "2000000000", "", Now, V::Missing},
      {"no expires", "cam", "", CamToken, Now, V::Missing},
      {"one digit short", "cam", "2000000000", CamToken.substr(1), Now,
       V::Malformed},
      {"one digit long", "cam", "2000000000", CamToken + "0", Now,
       V::Malformed},
      {"not hex", "cam", "2000000000", "g" + CamToken.substr(1), Now,
       V::Malformed},
      {"a negative expires", "cam", "-1", CamToken, Now, V::Malformed},
      {"expires past 64 bits", "cam", "99999999999999999999", CamToken, Now,
       V::Malformed},
      {"expires past int64", "cam", "9999999999999999999", CamToken, Now,
       V::Malformed},
      {"expires with a sign", "cam", "+2000000000", CamToken, Now,
       V::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(secret.Check(c.name, c.expires, c.token, c.now), c.verdict);
  }
  // The furthest expires that is read: a signed one is good.
  const std::string last = "9223372036854775807";
  EXPECT_EQ(secret.Check("cam", last, secret.Sign("cam", last), Now),
            V::Allowed);
}

TEST(PlaySecret, ComesFromOnePlaceAndMustBeLongEnough) {
  std::string error;
  // No source at all gives no secret and an empty error, which sets "not configured" apart from a
  // refusal.
  EXPECT_FALSE(PlaySecret::Load("", "", nullptr, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(PlaySecret::Load("", "", Secret.c_str(), error)) << error;
  // Two sources are refused even when both hold the same secret.
  EXPECT_FALSE(PlaySecret::Load(Secret, "", Secret.c_str(), error));
  EXPECT_NE(error.find("give the play secret one way"), std::string::npos)
      << error;
  EXPECT_FALSE(PlaySecret::Load("short", "", nullptr, error));
  EXPECT_NE(error.find("--play-secret: the secret must be 16 to 512"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("short:"), std::string::npos);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
