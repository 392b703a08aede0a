/*
 * Runs a table of command lines through ParseDemoOptions and checks what comes back. Each
 * ParseCase row becomes one test: its arguments are turned into an argc/argv pair, the outcome is
 * compared first, and that outcome decides what else is checked. A Bad row goes on to the start of
 * the error text, a Run row to the option fields, and Help and Version rows stop there.
 */
#include "DemoOptions.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Halvex {
namespace Demo {
namespace {

// The table fills these fields by position, so a field added in the middle shifts the values of
// every row.
struct ParseCase {
  std::string name;
  std::vector<std::string> arguments;
  ParseOutcome outcome;
  DemoOptions parsed;  // compared on Run only
  std::string error;   // the start of the reason, on Bad only
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Starts from the defaults, so a Run row also checks that the options it does not name keep
// theirs. The parameter is a plain function pointer, so only a lambda without captures will do.
DemoOptions With(void (*change)(DemoOptions&)) {
  DemoOptions options;
  change(options);
  return options;
}

class DemoOptionsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DemoOptionsParse, ReadsTheCommandLineOrSaysWhyNot) {
  const ParseCase& c = GetParam();
  // The first entry stands where the program name goes; the pointers pushed after it borrow from
  // the strings in c, which outlive the call.
  std::vector<const char*> argv{"livemedia-demo"};
  for (const std::string& argument : c.arguments)
    argv.push_back(argument.c_str());
  DemoOptions options;
  std::string error;
  const ParseOutcome outcome = ParseDemoOptions(static_cast<int>(argv.size()),
                                                argv.data(), options, error);
  // A wrong outcome ends the test here, since the checks below would judge results meant for
  // another one.
  ASSERT_EQ(outcome, c.outcome) << error;
  if (outcome == ParseOutcome::Bad) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and a row may leave out the end of the message. An empty expected text would match any
    // message, so a Bad row needs a real one.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    return;
  }
  if (outcome != ParseOutcome::Run) return;
  const DemoOptions& want = c.parsed;
  // Compared one by one so that a failure names the option; a new field goes unchecked until it
  // gets a line here.
  EXPECT_EQ(options.videoStreams, want.videoStreams);
  EXPECT_EQ(options.audioStreams, want.audioStreams);
  EXPECT_EQ(options.producers, want.producers);
  EXPECT_EQ(options.seconds, want.seconds);
  EXPECT_EQ(options.fps, want.fps);
  EXPECT_EQ(options.gop, want.gop);
  EXPECT_EQ(options.packetsPerFrame, want.packetsPerFrame);
  EXPECT_EQ(options.packetBytes, want.packetBytes);
  EXPECT_EQ(options.audioRate, want.audioRate);
  EXPECT_EQ(options.joiners, want.joiners);
  EXPECT_EQ(options.minRatePercent, want.minRatePercent);
  EXPECT_EQ(options.checkEvery, want.checkEvery);
  EXPECT_EQ(options.seed, want.seed);
  EXPECT_EQ(options.jsonPath, want.jsonPath);
}

using O = ParseOutcome;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, DemoOptionsParse,
    ::testing::Values(
        ParseCase{
            "NothingGivenKeepsTheDefaults", {}, O::Run, DemoOptions{}, ""},
        ParseCase{
            "SpaceAndEqualsForms",
            {"--video-streams", "7", "--audio-streams=9", "--json", "s.json"},
            O::Run,
            With([](DemoOptions& o) {
              o.videoStreams = 7;
              o.audioStreams = 9;
              o.jsonPath = "s.json";
            }),
            ""},
        ParseCase{"TheLastOfARepeatedOptionWins",
                  {"--fps", "10", "--fps", "20"},
                  O::Run,
                  With([](DemoOptions& o) { o.fps = 20; }),
                  ""},
        ParseCase{"RangeEndsAreAccepted",
                  {"--joiners", "0", "--min-rate", "0", "--seed",
                   "18446744073709551615", "--packet-bytes", "1048576",
                   "--check-every", "1"},
                  O::Run,
                  With([](DemoOptions& o) {
                    o.checkEvery = 1;
                    o.joiners = 0;
                    o.minRatePercent = 0;
                    // The largest 64-bit value, given in decimal above; the PastSixtyFourBits row
                    // passes one more and must be refused.
                    o.seed = UINT64_MAX;
                    o.packetBytes = 1u << 20;
                  }),
                  ""},
        ParseCase{"HelpWinsWhereverItStands",
                  {"--fps", "x", "-h"},
                  O::Help,
                  DemoOptions{},
                  ""},
        ParseCase{"VersionWinsWhereverItStands",
                  {"--fps", "x", "--version"},
                  O::Version,
                  DemoOptions{},
                  ""},
        ParseCase{"UnknownFlag",
                  {"--no-such-flag"},
                  O::Bad,
                  DemoOptions{},
                  "unknown option '--no-such-flag'"},
        ParseCase{"StrayWord",
                  {"extra"},
                  O::Bad,
                  DemoOptions{},
                  "unknown option 'extra'"},
        ParseCase{"BelowTheRange",
                  {"--video-streams", "0"},
                  O::Bad,
                  DemoOptions{},
                  "--video-streams takes a whole number from 1"},
        ParseCase{"AboveTheRange",
                  {"--min-rate", "101"},
                  O::Bad,
                  DemoOptions{},
                  "--min-rate takes a whole number from 0 to 100"},
        ParseCase{"NoSampleOfNone",
                  {"--check-every", "0"},
                  O::Bad,
                  DemoOptions{},
                  "--check-every takes a whole number from 1"},
        ParseCase{"Negative",
                  {"--producers=-2"},
                  O::Bad,
                  DemoOptions{},
                  "--producers takes a whole number"},
        ParseCase{"NotDecimal",
                  {"--gop", "0x10"},
                  O::Bad,
                  DemoOptions{},
                  "--gop takes a whole number"},
        ParseCase{"PastSixtyFourBits",
                  {"--seed", "18446744073709551616"},
                  O::Bad,
                  DemoOptions{},
                  "--seed takes a whole number"},
        ParseCase{"MissingValue",
                  {"--seconds"},
                  O::Bad,
                  DemoOptions{},
                  "--seconds needs a value"},
        ParseCase{"MissingFileName",
                  {"--json"},
                  O::Bad,
                  DemoOptions{},
                  "--json needs a file name"},
        ParseCase{"EmptyFileName",
                  {"--json="},
                  O::Bad,
                  DemoOptions{},
                  "--json needs a file name"}),
    [](const ::testing::TestParamInfo<ParseCase>& test) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores
      // only.
      return test.param.name;
    });

}  // namespace
}  // namespace Demo
}  // namespace Halvex
