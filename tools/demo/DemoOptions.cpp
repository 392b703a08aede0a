/*
 * Turns the command line into a DemoOptions and writes the usage text, both from one table of
 * numeric options, so that a flag's range and help line are stated once. ParseDemoOptions looks
 * for help and version first, then lets CLI11 split the arguments into raw strings, and last has
 * TakeNumbers convert and range-check the numeric ones. A row's index in the table is also the
 * index of its string in the parser, which ties the two together. Parse errors come back as
 * ParseOutcome::Bad with a line of text, not as exceptions.
 */
#include "DemoOptions.h"

#include <CLI/CLI.hpp>

#include "ToolCommandLine.h"

#include <sstream>
#include <vector>

namespace Halvex {
namespace Demo {
namespace {

// A numeric option: its flag, what it sets, its range and its help line.
struct NumericOption {
  const char* flag;
  const char* help;
  uint64_t minimum;
  uint64_t maximum;
  // Each row sets exactly one of the two member pointers and leaves the other nullptr. Readers
  // test field32 and otherwise go through field64, so a row with neither would break them.
  uint32_t DemoOptions::*field32;
  uint64_t DemoOptions::*field64;
};

// Built on the first call and constant from then on. Row order sets the order of the usage text
// and, when several values are bad, which one is reported: the earliest row, not the earliest
// argument. A 32-bit row's maximum must fit in uint32_t, because TakeNumbers narrows the value
// once it has passed that limit.
const std::vector<NumericOption>& NumericOptions() {
  static const std::vector<NumericOption> options = {
      {"--video-streams", "live video streams", 1, 100000,
       &DemoOptions::videoStreams, nullptr},
      {"--audio-streams", "live audio streams", 1, 100000,
       &DemoOptions::audioStreams, nullptr},
      {"--producers", "threads that push the streams' packets", 1, 256,
       &DemoOptions::producers, nullptr},
      {"--seconds", "how long the producers push", 1, 3600,
       &DemoOptions::seconds, nullptr},
      {"--fps", "video frames per second per stream", 1, 240, &DemoOptions::fps,
       nullptr},
      {"--gop", "a key frame every this many frames", 1, 10000,
       &DemoOptions::gop, nullptr},
      {"--packets-per-frame",
       "packets of a delta frame; a key frame has four times as many", 1, 1000,
       &DemoOptions::packetsPerFrame, nullptr},
      {"--packet-bytes",
       "mean payload bytes of a video packet (each varies by up to a "
       "quarter; audio packets are a sixth of it)",
       16, 1u << 20, &DemoOptions::packetBytes, nullptr},
      {"--audio-rate", "audio packets per second per stream", 1, 1000,
       &DemoOptions::audioRate, nullptr},
      {"--joiners",
       "late consumers that join random video streams at random times (0: "
       "none)",
       0, 100000, &DemoOptions::joiners, nullptr},
      {"--min-rate",
       "the percentage of the offered packet rate the service must take; "
       "a run that achieves less fails (0: any rate passes)",
       0, 100, &DemoOptions::minRatePercent, nullptr},
      {"--check-every",
       "check one packet in this many byte for byte, the rest by identity "
       "and length only (1: every packet in full)",
       1, 1000000, &DemoOptions::checkEvery, nullptr},
      {"--seed", "seed of the sizes, join times and join targets", 0,
       UINT64_MAX, nullptr, &DemoOptions::seed},
  };
  return options;
}

// Reads a freshly initialised DemoOptions, so the usage text follows the member initialisers:
// --fps gives 30.
uint64_t Default(const NumericOption& option) {
  const DemoOptions defaults;
  return option.field32 != nullptr ? defaults.*option.field32
                                   : defaults.*option.field64;
}

// Whole decimal numbers only: "1e3", "0x10", " 5" and "-1" are refused
// rather than read as something the user did not mean.
bool ReadNumber(const std::string& text, uint64_t& value) {
  // UINT64_MAX has 20 digits, so longer text is refused at once, even if the extra digits are
  // leading zeros.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 passes and gives UINT64_MAX; a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// CLI11 reads the command line's shape; the values' ranges and the error
// lines stay the demo's own, so that a user sees the same words as before.
struct Parser {
  CLI::App app;
  bool help = false;
  std::string jsonPath;
  std::vector<std::string> values;  // one per numeric option, by index

  // The vector gets its full size before options are bound to it: CLI11 keeps references to the
  // elements, so resizing it later would leave them dangling.
  Parser() : values(NumericOptions().size()) {
    app.set_help_flag();  // the demo prints its own usage text
    app.allow_extras();   // reported below, in the demo's words
    app.add_flag("-h,--help", help);
    app.add_option("--json", jsonPath)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (size_t i = 0; i < NumericOptions().size(); ++i) {
      // Bound to a string, so that ReadNumber, not CLI11, decides what counts as a number. A
      // repeated option keeps its last value: --fps 30 --fps 60 gives 60.
      app.add_option(NumericOptions()[i].flag, values[i])
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
};

// Only a value-taking option left without its value fails CLI11's parse
// with a mismatch: which one.
std::string MissingValue(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    const size_t equals = arg.find('=');
    bool missing;
    // A value is missing when nothing follows the equals sign, as in --fps=, or, without one, when
    // the option comes last or the next argument starts with two dashes, as in --fps --gop 5. The
    // length test must come before resize cuts arg down to the flag's name.
    if (equals != std::string::npos) {
      missing = equals + 1 == arg.size();
      arg.resize(equals);
    } else {
      missing = i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0;
    }
    if (missing) {
      return arg == "--json" ? "--json needs a file name"
                             : arg + " needs a value";
    }
  }
  return "an option needs a value";
}

// The numbers the parse read, each checked against its range.
bool TakeNumbers(const Parser& parser, DemoOptions& options,
                 std::string& error) {
  for (size_t i = 0; i < NumericOptions().size(); ++i) {
    const NumericOption& option = NumericOptions()[i];
    // Skipping an absent option keeps its default; its empty string would fail ReadNumber.
    if (parser.app.count(option.flag) == 0) continue;
    const std::string& value = parser.values[i];
    uint64_t number = 0;
    if (!ReadNumber(value, number) || number < option.minimum ||
        number > option.maximum) {
      error = std::string(option.flag) + " takes a whole number from " +
              std::to_string(option.minimum) + " to " +
              std::to_string(option.maximum) + ", not '" + value + "'";
      // Earlier rows are already stored by now, so after Bad the options may mix new values and
      // defaults.
      return false;
    }
    if (option.field32 != nullptr) {
      options.*option.field32 = static_cast<uint32_t>(number);
    } else {
      options.*option.field64 = number;
    }
  }
  return true;
}

}  // namespace

ParseOutcome ParseDemoOptions(int argc, const char* const* argv,
                              DemoOptions& options, std::string& error) {
  // --help and --version win wherever they stand, as --help did before the
  // parse was CLI11's.
  for (int i = 1; i < argc; ++i) {
    // Exact matches, tried before CLI11 runs, so --fps --help shows the help instead of failing
    // over a missing value. If both are present, the first one decides.
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version") return ParseOutcome::Version;
  }
  Parser parser;
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch&) {
    // ArgumentMismatch derives from ParseError, so this handler has to stand before the general
    // one.
    error = MissingValue(argc, argv);
    return ParseOutcome::Bad;
  } catch (const CLI::ParseError& failure) {
    error = failure.what();
    return ParseOutcome::Bad;
  }
  // With allow_extras CLI11 collects unmatched arguments instead of throwing, so without this
  // check a misspelt flag would be silently ignored. The first one is named.
  if (!parser.app.remaining().empty()) {
    error = "unknown option '" + parser.app.remaining().front() + "'";
    return ParseOutcome::Bad;
  }
  if (parser.app.count("--json") != 0) {
    // An empty path means no JSON summary in DemoOptions, so an explicitly empty name must be
    // refused here.
    if (parser.jsonPath.empty()) {
      error = "--json needs a file name";
      return ParseOutcome::Bad;
    }
    options.jsonPath = parser.jsonPath;
  }
  return TakeNumbers(parser, options, error) ? ParseOutcome::Run
                                             : ParseOutcome::Bad;
}

std::string DemoUsage(const char* program) {
  std::ostringstream out;
  out << "Usage: " << program << " [options]\n"
      << "\n"
      << "Runs the live media service the way a media platform does: producer\n"
      << "threads push live video and audio streams, an observer forwards "
         "what\n"
      << "the service hands on, and late joiners fetch a stream's buffered "
         "group\n"
      << "and follow it live. Checks that every accepted packet arrives once, "
         "in\n"
      << "order and intact, that every joiner's group splices onto the live\n"
      << "flow without a gap or a duplicate, and that the service took at "
         "least\n"
      << "--min-rate percent of the packets the producers offered. Prints a\n"
      << "progress line each second and a summary at the end. Exit status: 0 "
         "if\n"
      << "every check held, 1 if one failed, 2 for bad options or a --json "
         "file\n"
      << "that cannot be written (found before the run).\n"
      << "\n"
      << "Options (NAME VALUE or NAME=VALUE):\n";
  // For --fps the description becomes "video frames per second per stream; default 30, from 1 to
  // 240".
  for (const NumericOption& option : NumericOptions()) {
    out << Cli::FormatOption(std::string(option.flag) + " N",
                             std::string(option.help) + "; default " +
                                 std::to_string(Default(option)) + ", from " +
                                 std::to_string(option.minimum) + " to " +
                                 std::to_string(option.maximum));
  }
  out << Cli::FormatOption("--json FILE",
                           "also write the summary to FILE as JSON")
      << Cli::FormatOption("-h,--help", "this text")
      << Cli::FormatOption("--version", "the version, then exit") << "\n"
      << "The offered rate is what the streams' schedules call for: every\n"
      << "packet due before the run ends, whether the producers got to push "
         "it\n"
      << "or not. The achieved rate counts the packets the service accepted.\n"
      << "Figures in the progress line are for the second that just ended.\n"
      << "Latency is from just before PushStream to the observer's call, in\n"
      << "milliseconds, within about 6%. 'held' in the progress line "
         "estimates\n"
      << "the memory the service holds for packets, headers included and list\n"
      << "nodes not: the bytes of every stream's current video group as the\n"
      << "observer last saw it, plus the bytes accepted and not yet handed to\n"
      << "the observer. Peak memory is the whole process's resident peak.\n";
  return out.str();
}

}  // namespace Demo
}  // namespace Halvex
