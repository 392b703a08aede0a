/*
 * Runs a small sample app through the shared command-line helpers and checks the exit status and
 * the exact text a user would see. Parse sets the app up, parses the given arguments and captures
 * both output streams as a Parsed, which the help, version and error tests inspect. The last test
 * calls FormatOption directly to check line wrapping.
 */
#include "ToolCommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Halvex {
namespace Cli {
namespace {

struct Parsed {
  int status;
  std::string out;
  std::string err;
};

// An app with the kinds of options the tools have: a checked number with a
// default, a text without one, a flag and a positional argument.
Parsed Parse(std::vector<std::string> arguments) {
  CLI::App app{"Does one thing well."};
  // Nothing below adds --version, so the option the tests use has to come from this call.
  UseHouseStyle(app, "tool");
  // These initial values are the defaults shown in the help. capture_default_str reads the
  // variable when it is called, so they must be set before the options are added.
  unsigned count = 8;
  double seconds = 2.5;
  std::string origin;
  std::string input;
  bool quiet = false;
  app.add_option("--count", count, "how many")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u))
      ->option_text("N");
  app.add_option("--wait", seconds, "how long")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 60.0));
  app.add_option("--origin", origin, "where from");
  app.add_flag("--quiet", quiet, "say less");
  app.add_option("input", input, "what to read");
  app.footer("Exit status: 0 or 2.");
  // Holds pointers into the strings of arguments, which is a by-value parameter and so outlives
  // the parse.
  std::vector<const char*> argv{"tool"};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  std::ostringstream out, err;
  int status = -1;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    status = 0;
  } catch (const CLI::ParseError& outcome) {
    // CLI11 also throws for --help and --version, so this path handles successful outcomes with
    // status 0 as well as errors with status 2.
    status = ReportParseOutcome(app, "tool", outcome, out, err);
  }
  return {status, out.str(), err.str()};
}

TEST(ToolCommandLine, HelpShowsValuesAndDefaultsWithoutTypeNames) {
  const Parsed help = Parse({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind(
                "Usage: tool [options] input\n\nDoes one thing well.\n", 0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("  --count N\n      how many; default 8\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  --wait VALUE\n      how long; default 2.5\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  --quiet\n      say less\n"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  --version\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\nExit status: 0 or 2.\n"), std::string::npos)
      << help.out;
  for (const char* noise :
       {"UINT", "FLOAT", "TEXT", "INT in", "[1 - 1000]", "REQUIRED"}) {
    EXPECT_EQ(help.out.find(noise), std::string::npos) << noise << "\n"
                                                       << help.out;
  }
}

TEST(ToolCommandLine, VersionPrintsTheNameAndThePackageVersion) {
  const Parsed version = Parse({"--count", "3", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tool ") + PackageVersion() + "\n");
  EXPECT_FALSE(std::string(PackageVersion()).empty());
}

TEST(ToolCommandLine, EveryErrorIsOneLineWithTheNameAndAHint) {
  // In order: an unknown option, a number below the range of 1 to 1000, an option without its
  // value, and one positional argument too many.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{
           {"--cuont", "3"}, {"--count", "0"}, {"--count"}, {"a", "b"}}) {
    const Parsed parsed = Parse(bad);
    EXPECT_EQ(parsed.status, 2) << bad.front();
    EXPECT_TRUE(parsed.out.empty()) << parsed.out;
    const std::string hint = " (see tool --help)\n";
    EXPECT_EQ(parsed.err.rfind("tool: ", 0), 0u) << parsed.err;
    // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GT(parsed.err.size(), hint.size());
    EXPECT_EQ(parsed.err.substr(parsed.err.size() - hint.size()), hint)
        << parsed.err;
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(parsed.err.find('\n'), parsed.err.size() - 1) << parsed.err;
  }
}

TEST(ToolCommandLine, LongHelpIsWrappedUnderItsOption) {
  const std::string text =
      FormatOption("--long X",
                   "one two three four five six seven eight nine ten eleven "
                   "twelve thirteen fourteen fifteen sixteen");
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "  --long X");
  int wrapped = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_EQ(line.rfind("      ", 0), 0u) << line;
    ++wrapped;
  }
  // The help text is 96 characters long and a line has room for 72 after the indent of 6, so it
  // needs two lines, the first ending after "thirteen" at column 77.
  EXPECT_EQ(wrapped, 2);
}

}  // namespace
}  // namespace Cli
}  // namespace Halvex
