/*
 * Checks where AdminToken::Load takes a token from (an option, a file or an environment value) and
 * which authorization values the loaded token accepts. The first test runs combinations of sources
 * through Load and tries each resulting token once; the second loads one token and tries many
 * credentials on it.
 */
#include "AdminToken.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Halvex {
namespace Server {
namespace {

// 23 characters, inside the 16 to 512 that the length error names.
const std::string Secret = "s3cret-token-0123456789";

TEST(AdminToken, ComesFromExactlyOnePlaceAndMustBeUsable) {
  const std::string dir = std::string(HALVEX_SERVER_TEST_WORK) + "/admin-token";
  std::filesystem::create_directories(dir);
  // The token must end before the carriage return, or Accepts would fail below. The temporary
  // stream closes with the statement, so the file is complete before Load reads it.
  std::ofstream(dir + "/token") << Secret << "\r\nsecond line\n";
  std::ofstream(dir + "/short") << "short\n";
  struct Case {
    const char* label;
    std::string option, file;
    const char* environment;
    bool loaded;
    const char* says;  // in the error; "" for none
  } cases[] = {
      {"nothing: the API is off", "", "", nullptr, false, ""},
      {"an empty variable is none", "", "", "", false, ""},
      {"the option", Secret, "", nullptr, true, ""},
      {"the file's first line", "", dir + "/token", nullptr, true, ""},
      {"the environment", "", "", Secret.c_str(), true, ""},
      {"two ways", Secret, "", Secret.c_str(), false, "one way"},
      {"too short", "", dir + "/short", nullptr, false, "16 to 512"},
      {"a space", "s3cret token 0123456789", "", nullptr, false,
       "visible ASCII"},
      {"no such file", "", dir + "/missing", nullptr, false, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    const std::optional<AdminToken> token =
        AdminToken::Load(c.option, c.file, c.environment, error);
    EXPECT_EQ(token.has_value(), c.loaded);
    // An empty string is found at position 0, so rows without expected text pass whatever the
    // error holds.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Both the valid secret and the one with spaces begin with this text, so quoting either is
    // caught.
    EXPECT_EQ(error.find("s3cret"), std::string::npos)
        << "the error quotes the token";
    if (token) {
      EXPECT_TRUE(token->Accepts("Bearer " + Secret));
    }
  }
}

TEST(AdminToken, AcceptsOnlyTheWholeTokenAsABearerCredential) {
  std::string error;
  const std::optional<AdminToken> token =
      AdminToken::Load(Secret, "", nullptr, error);
  ASSERT_TRUE(token);
  // Case matters not for the scheme, and extra spaces around the token are allowed, but the token
  // must match in full: one character less, one more or a different last digit is refused.
  const struct {
    std::string authorization;
    bool accepted;
  } cases[] = {
      {"Bearer " + Secret, true},
      {"bearer " + Secret, true},
      {"BEARER   " + Secret + "  ", true},
      {"Bearer " + Secret.substr(0, Secret.size() - 1), false},
      {"Bearer " + Secret + "x", false},
      {"Bearer " + Secret + Secret,
       false},  // the secret twice is not the secret
      {"Bearer s3cret-token-0123456788", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer" + Secret, false},
      {"Basic " + Secret, false},
      {Secret, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(token->Accepts(c.authorization), c.accepted);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
