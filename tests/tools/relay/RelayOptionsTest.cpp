/*
 * Runs ParseRelayOptions on whole command lines and compares the outcome with a table. Each row
 * becomes one test: the body rebuilds an argv from the row, parses it, then checks either the
 * filled options or, for a row that expects a refusal, just the start of the error. A separate
 * plain test covers -h, which has to succeed even beside an unknown option. Each parse gets fresh
 * options and a fresh error string, so no state carries over between cases.
 */
#include "RelayOptions.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Halvex {
namespace Relay {
namespace {

// The table fills these fields by position, so adding or moving one means editing every row. Rows
// with ok false leave the success fields empty, and the test returns before it would look at them.
struct ParseCase {
  std::string name;
  // What follows the program name; the test puts that in front itself.
  std::vector<std::string> arguments;
  bool ok;
  std::string input;               // on ok
  std::string out;                 // on ok
  std::vector<std::string> joins;  // on ok: the labels, in time order
  bool realtime;                   // on ok
  std::string error;               // otherwise: the reason's start
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class RelayOptionsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RelayOptionsParse, ReadsTheCommandLineOrSaysWhyNot) {
  const ParseCase& c = GetParam();
  // Holds pointers into the strings of c.arguments, which outlive the call. No null pointer closes
  // the list as it would in main, so the count alone marks the end: three arguments give a count
  // of 4.
  std::vector<const char*> argv{"livemedia-relay"};
  for (const std::string& argument : c.arguments)
    argv.push_back(argument.c_str());
  RelayOptions options;
  std::string error;
  const bool ok = ParseRelayOptions(static_cast<int>(argv.size()), argv.data(),
                                    options, error);
  // Fatal, because the checks below depend on which way the parse went; the streamed error shows
  // why an expected success was refused.
  ASSERT_EQ(ok, c.ok) << error;
  if (!ok) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the message may go on after the expected text. An empty expectation would match any message,
    // so a refusal row needs real text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    return;
  }
  // A true result alone does not prove a normal parse, since a help request returns true as well.
  EXPECT_FALSE(options.help);
  EXPECT_EQ(options.input, c.input);
  EXPECT_EQ(options.out, c.out);
  std::vector<std::string> labels;
  // Times are checked only through their labels and order: "7,2.5" followed by "0.5" has to come
  // out as 0.5, 2.5, 7.
  for (const JoinPoint& join : options.joins) labels.push_back(join.label);
  EXPECT_EQ(labels, c.joins);
  EXPECT_EQ(options.realtime, c.realtime);
}

// Successful rows come first, then refusals. Each refusal row has a single fault in an otherwise
// complete command line, so the expected error cannot be hidden by another one; keep to that when
// adding rows.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RelayOptionsParse,
    ::testing::Values(
        ParseCase{"InputAndOut",
                  {"--out", "o/live.ts", "clip.mp4"},
                  true,
                  "clip.mp4",
                  "o/live.ts",
                  {},
                  false,
                  ""},
        ParseCase{"StandardInputAndFlags",
                  {"--realtime", "--verbose", "-", "--out", "live.ts"},
                  true,
                  "-",
                  "live.ts",
                  {},
                  true,
                  ""},
        ParseCase{"JoinPointsSortedByTimeAcrossOptions",
                  {"--join-at", "7,2.5", "--join-at", "0.5", "--out", "l.ts",
                   "in.ts"},
                  true,
                  "in.ts",
                  "l.ts",
                  {"0.5", "2.5", "7"},
                  false,
                  ""},
        ParseCase{"InputRightAfterAJoinList",
                  {"--out", "l.ts", "--join-at", "2,3", "clip.mp4"},
                  true,
                  "clip.mp4",
                  "l.ts",
                  {"2", "3"},
                  false,
                  ""},
        ParseCase{"NoInput",
                  {"--out", "live.ts"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "no input given"},
        ParseCase{"NoOut",
                  {"clip.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "no --out file given"},
        ParseCase{"TwoInputs",
                  {"--out", "l.ts", "a.mp4", "b.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "only one input, please"},
        ParseCase{"UnknownOption",
                  {"--out", "l.ts", "--loop", "a.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "unknown option --loop"},
        ParseCase{"OutWithoutValue",
                  {"a.mp4", "--out"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--out needs a value"},
        ParseCase{"JoinAtWithoutValue",
                  {"--out", "l.ts", "a.mp4", "--join-at"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--join-at needs a value"},
        ParseCase{"JoinPointNotANumber",
                  {"--out", "l.ts", "--join-at", "2,x", "a.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--join-at wants seconds >= 0"},
        ParseCase{"NegativeJoinPoint",
                  {"--out", "l.ts", "--join-at=-1", "a.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--join-at wants seconds >= 0"},
        ParseCase{"EmptyJoinPoint",
                  {"--out", "l.ts", "--join-at", "2,,3", "a.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--join-at wants seconds >= 0"},
        // The label names the join file: nothing that leaves the folder.
        ParseCase{"JoinPointThatIsAPath",
                  {"--out", "l.ts", "--join-at", "../2", "a.mp4"},
                  false,
                  "",
                  "",
                  {},
                  false,
                  "--join-at wants seconds >= 0"},
        ParseCase{
            "JoinPointTwice",
            {"--out", "l.ts", "--join-at", "2", "--join-at", "2", "a.mp4"},
            false,
            "",
            "",
            {},
            false,
            "--join-at names 2 twice"}),
    [](const ::testing::TestParamInfo<ParseCase>& test) {
      // Becomes the last part of the test's name, so case names must be unique and hold no spaces
      // or hyphens.
      return test.param.name;
    });

// Shares its suite name with the table tests without a clash, because those are registered under
// the CommandLines/ prefix.
TEST(RelayOptionsParse, HelpWinsOverAnythingElse) {
  // The unknown option stands before -h, and both the input and --out are absent, so help has to
  // override an earlier error as well as the required arguments.
  const char* argv[] = {"livemedia-relay", "--bogus", "-h"};
  RelayOptions options;
  std::string error;
  ASSERT_TRUE(ParseRelayOptions(3, argv, options, error));
  EXPECT_TRUE(options.help);
}

}  // namespace
}  // namespace Relay
}  // namespace Halvex
