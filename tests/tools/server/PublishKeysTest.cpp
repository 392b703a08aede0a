/*
 * Exercises the table of publish keys from its text form to the answer for one name and key. Load
 * merges command-line options with a file, Accepts looks a pair up, and Reload reads the file
 * again while the options stay. The parsers are also called directly, to pin down their messages,
 * which must tell where the mistake is without showing a key. The last test sorts listen addresses
 * by reach and uses no table.
 */
#include "PublishKeys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Halvex {
namespace Server {
namespace {

// Shared by the tests here, so each one writes under a file name of its own.
const std::string Work = std::string(HALVEX_SERVER_TEST_WORK) + "/publish-keys";

// Replaces the whole file, which the reload test relies on. The temporary stream closes at the end
// of its statement, so the text is on disk before the path is returned.
std::string Write(const std::string& file, const std::string& text) {
  std::filesystem::create_directories(Work);
  const std::string path = Work + "/" + file;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

TEST(PublishKeys, AcceptsOnlyTheKeyOfTheNameOrAnAnyNameKey) {
  // One table holds the forms a file may take: a comment line, several spaces, a CRLF ending, a
  // blank line, a comment after a key, and a name listed twice, which adds a second key instead of
  // replacing the first.
  const std::string file = Write("table",
                                 "# studio keys\n"
                                 "cam   cam-secret-1\r\n"
                                 "\n"
                                 "studio  old-studio-key  # rotating\n"
                                 "studio  new-studio-key\n"
                                 "*       master-key-99\n");
  std::string error;
  // The option splits at its first '=', so the name is "lobby" and the key is "lobby=key=x".
  const auto keys = PublishKeys::Load({"lobby=lobby=key=x"}, file, error);
  ASSERT_TRUE(keys) << error;
  const std::string huge(10000, 'k');
  struct Case {
    const char* label;
    std::string name, key;
    bool accepted;
  } cases[] = {
      {"the name's key", "cam", "cam-secret-1", true},
      {"either key of a name", "studio", "old-studio-key", true},
      {"the other key of a name", "studio", "new-studio-key", true},
      {"a key with '=' from the command line", "lobby", "lobby=key=x", true},
      {"the any-name key, a listed name", "cam", "master-key-99", true},
      {"the any-name key, an unlisted name", "other", "master-key-99", true},
      {"another name's key", "studio", "cam-secret-1", false},
      {"an unlisted name, a name's key", "other", "cam-secret-1", false},
      {"no key", "cam", "", false},
      {"a 10,000-byte key", "cam", huge, false},
      {"a prefix of the key", "cam", "cam-secret-", false},
      {"the key and more", "cam", "cam-secret-12", false},
      {"the key in the name", "cam-secret-1", "cam", false},
      {"the name in the key", "cam", "camcam-secret-1", false},
      {"the case changed", "cam", "CAM-SECRET-1", false},
      {"a comment's text", "studio", "rotating", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(keys->Accepts(c.name, c.key), c.accepted);
  }
}

TEST(PublishKeys, RefusesABadTableWithTheLineAndNoKeyInTheMessage) {
  const std::string huge(10000, 'k');
  struct Case {
    const char* label;
    std::string text;
    const char* says;  // "" when it parses
  } cases[] = {
      {"blank lines and comments only", "\n  # nothing\n\n", ""},
      {"no key", "cam\n", "line 1: the key of 'cam' must be 8 to 512"},
      {"a short key", "# x\ncam shortk\n", "line 2: the key of 'cam' must be"},
      {"a 10,000-byte key", "cam " + huge + "\n", "the key of 'cam' must be"},
      {"a third field", "cam cam-secret-1 extra\n",
       "line 1: more than NAME and KEY"},
      {"a name with a slash", "../x cam-secret-1\n", "not a stream name"},
      {"a name with a query", "cam?key=x cam-secret-1\n", "not a stream name"},
      {"a control character", std::string("cam cam-se\x01ret\n"),
       "visible ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PublishKeys::Table table;
    std::string error;
    EXPECT_EQ(PublishKeys::ParseLines(c.text, "FILE", table, error),
              *c.says == '\0');
    // An empty text is found in any string, so this also holds for the row that parses.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A message may end up in a log, so it may name the stream but not repeat the key.
    EXPECT_EQ(error.find(huge), std::string::npos);
    EXPECT_EQ(error.find("cam-secret"), std::string::npos) << error;
  }
  struct OptionCase {
    std::string option;
    const char* says;
  } options[] = {
      {"cam", "takes NAME=KEY"},
      {"cam=", "must be 8 to 512"},
      {"=cam-secret-1", "not a stream name"},
  };
  for (const OptionCase& c : options) {
    SCOPED_TRACE(c.option);
    PublishKeys::Table table;
    std::string error;
    EXPECT_FALSE(PublishKeys::ParseOption(c.option, table, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::string error;
  // With no option and no file there are no keys, and the empty error says that nothing failed.
  EXPECT_FALSE(PublishKeys::Load({}, "", error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(PublishKeys::Load({}, Work + "/missing", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(PublishKeys, ReloadSwapsTheFileButKeepsTheTableWhenTheFileBreaks) {
  const std::string file = Write("reload", "cam first-key-1\n");
  std::string error;
  const auto keys = PublishKeys::Load({"fixed=fixed-key-1"}, file, error);
  ASSERT_TRUE(keys) << error;
  size_t count = 0;
  Write("reload", "cam second-key-2\n");
  ASSERT_TRUE(keys->Reload(error, count)) << error;
  // One key from the option and one from the file: the count covers the merged table.
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(keys->Accepts("cam", "first-key-1"));
  EXPECT_TRUE(keys->Accepts("cam", "second-key-2"));
  EXPECT_TRUE(keys->Accepts("fixed", "fixed-key-1"));

  // The first line is good and the second lacks a key. The reload refuses the file as a whole, so
  // the table in use stays.
  Write("reload", "cam second-key-2\ncam\n");
  EXPECT_FALSE(keys->Reload(error, count));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_TRUE(keys->Accepts("cam", "second-key-2"));

  // Without a file there is nothing to read again, so Reload reports failure.
  const auto fixedOnly = PublishKeys::Load({"fixed=fixed-key-1"}, "", error);
  ASSERT_TRUE(fixedOnly);
  EXPECT_FALSE(fixedOnly->Reload(error, count));
}

TEST(PublishKeys, OnlyLoopbackAddressesRunOpenByDefault) {
  const AddressReach loopback = AddressReach::Loopback,
                     open = AddressReach::Public,
                     none = AddressReach::NotAnAddress;
  struct Case {
    const char* address;
    AddressReach reach;
  } cases[] = {
      {"127.0.0.1", loopback},
      {"127.5.6.7", loopback},
      {"::1", loopback},
      {"::ffff:127.0.0.1", loopback},
      {"0.0.0.0", open},
      {"::", open},
      {"192.168.1.2", open},
      {"::ffff:10.0.0.1", open},
      {"128.0.0.1", open},
      {"localhost", none},
      {"", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ReachOf(c.address), c.reach);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
