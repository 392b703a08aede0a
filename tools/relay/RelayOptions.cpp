/*
 * Turns the command line into RelayOptions in three passes. A plain scan lets help and version win
 * over everything else, CLI11 then separates options from loose words, and TakeRest checks those
 * words, parses the join lists and sorts the points. The first problem found ends the work with a
 * reason in the error string, and the options may be partly filled by then.
 */
#include "RelayOptions.h"

#include <CLI/CLI.hpp>

#include <string>

#include "ToolCommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Halvex {
namespace Relay {
namespace {

// The --help text, in the layout the other tools' help has.
std::string MakeUsage() {
  using Cli::FormatOption;
  // The exit codes, the join file names and the moment of a join are decided in RelayMain.cpp, so
  // this text has to change along with them.
  return "Usage: livemedia-relay [options] --out FILE INPUT\n"
         "\n"
         "Relays the best video stream and the best audio stream of INPUT "
         "(any\n"
         "file or stream FFmpeg reads: MP4, MPEG-TS, FLV, Matroska...; - "
         "reads\n"
         "standard input) through a LiveMediaService and writes them as "
         "MPEG-TS.\n"
         "\n"
         "Options:\n" +
         FormatOption("--out FILE",
                      "the live output the service's observer receives") +
         FormatOption(
             "--join-at T,...",
             "at each point T (seconds after the first video packet's "
             "presentation time) a late joiner fetches the buffered video "
             "group and receives the live flow from the next packet on; "
             "written to join-T.ts in the folder of FILE (T as given)") +
         FormatOption(
             "--realtime",
             "push packets at the pace of their timestamps; by default as "
             "fast as the service takes them") +
         FormatOption("--verbose", "print FFmpeg's log") +
         FormatOption("-h,--help", "this text") +
         FormatOption("--version", "the version, then exit") +
         "\n"
         "A join happens before the first video packet whose presentation time "
         "is\n"
         "T or later, once the service has handed on every packet pushed "
         "before\n"
         "it, so the join file starts at the latest key frame before T. T is "
         "on\n"
         "the video's own clock, so it means the same for an MP4 and an "
         "MPEG-TS\n"
         "of one clip whatever stream starts first; the summary shows each "
         "join's\n"
         "point on that clock and on the input's.\n"
         "\n"
         "Packets: frameType 2 marks a key frame, every input stream has its "
         "own\n"
         "StreamId, the payload is the codec packet (Annex B for H.264/H.265); "
         "the\n"
         "opaque header bytes carry the timing, laid out in\n"
         "tools/relay/RelayPacket.h.\n"
         "\n"
         "On a failure the partial output files are removed.\n"
         "Exit status: 0 done, 1 the input or an output failed, 2 bad usage.\n";
}

// Appends to joins, so repeated calls build one list. "2,10.5" adds label "2" at 2.0 s and label
// "10.5" at 10.5 s.
bool ParseJoins(const std::string& list, std::vector<JoinPoint>& joins,
                std::string& error) {
  size_t begin = 0;
  for (;;) {
    const size_t end = list.find(',', begin);
    // Without a further comma, end is npos and the length exceeds what is left, so substr stops at
    // the end of the list.
    const std::string label = list.substr(begin, end - begin);
    char* stop = nullptr;
    // stop lands on the first character strtod did not use, so "3s" is refused at the "s". strtod
    // accepts "inf" and "nan", which is why the value is also tested for being finite. An empty
    // label leaves stop at the terminator and needs its own test.
    const double seconds = std::strtod(label.c_str(), &stop);
    // The label names a file: nothing that could leave the output folder.
    if (label.empty() || *stop != '\0' || !std::isfinite(seconds) ||
        seconds < 0 || label.find_first_of("/\\") != std::string::npos) {
      error = "--join-at wants seconds >= 0 separated by commas, not '" +
              label + "'";
      return false;
    }
    // Compares the text and not the number, since the text names the file: "5" and "5.0" are two
    // joins with two files.
    for (const JoinPoint& known : joins) {
      if (known.label == label) {
        error = "--join-at names " + label + " twice";
        return false;
      }
    }
    joins.push_back({label, seconds});
    if (end == std::string::npos) break;
    // After a trailing comma, begin equals the list's length, the next label is empty, and "5," is
    // refused.
    begin = end + 1;
  }
  return true;
}

// Only a value-taking option left without its value fails CLI11's parse:
// which one.
std::string MissingValue(int argc, const char* const* argv) {
  // Searches argv again for the first option with nothing usable behind it. In "--out --realtime
  // in.mp4" the next word starts with "--", so the answer is "--out needs a value". The rfind from
  // position 0 is a prefix test.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--out" || arg == "--join-at") &&
        (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)) {
      return arg + " needs a value";
    }
  }
  return "an option needs a value";
}

// The input among the words CLI11 left, and the join points in time order.
bool TakeRest(const std::vector<std::string>& remaining,
              const std::vector<std::string>& joinLists, RelayOptions& options,
              std::string& error) {
  for (const std::string& arg : remaining) {
    // A lone "-" has size 1 and passes as the input, standard input; any longer word with a
    // leading dash is an option CLI11 did not know.
    if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    }
    if (!options.input.empty()) {
      error = "only one input, please";
      return false;
    }
    options.input = arg;
  }
  // All lists go into the same vector, so a label repeated in two --join-at options is caught as
  // well.
  for (const std::string& list : joinLists) {
    if (!ParseJoins(list, options.joins, error)) return false;
  }
  // PushAll walks the points with one index and stops at the first one not yet reached, so a later
  // time in front would hold back an earlier one: "10,2" must become 2, 10. Points at equal times
  // keep the order they were given in.
  std::stable_sort(options.joins.begin(), options.joins.end(),
                   [](const JoinPoint& a, const JoinPoint& b) {
                     return a.seconds < b.seconds;
                   });
  if (options.input.empty()) {
    error = "no input given";
    return false;
  }
  if (options.out.empty()) {
    error = "no --out file given";
    return false;
  }
  return true;
}

}  // namespace

const char* RelayUsage() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid.
  static const std::string usage = MakeUsage();
  return usage.c_str();
}

bool ParseRelayOptions(int argc, const char* const* argv, RelayOptions& options,
                       std::string& error) {
  // Runs before CLI11 so that help works even on a line that would fail to parse, such as "--out
  // --help". Whichever of the two requests comes first wins, and the other options keep their
  // defaults.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return true;
    }
    if (arg == "--version") {
      options.version = true;
      return true;
    }
  }
  // CLI11 reads the command line's shape; the words a user sees stay the
  // relay's own.
  CLI::App app;
  // Without arguments this removes CLI11's built-in help flag. With extras allowed, unknown words
  // do not throw but wait in remaining() for TakeRest to judge.
  app.set_help_flag();
  app.allow_extras();
  // Holds one unsplit string per --join-at; the commas are left to ParseJoins.
  std::vector<std::string> joinLists;
  // A repeated --out is no error; the last one counts.
  app.add_option("--out", options.out)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // One list per --join-at: the input may follow it.
  app.add_option("--join-at", joinLists)->allow_extra_args(false);
  app.add_flag("--realtime", options.realtime);
  app.add_flag("--verbose", options.verbose);
  // CLI11's own message is dropped, and MissingValue words the reason from argv instead.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    error = MissingValue(argc, argv);
    return false;
  }
  return TakeRest(app.remaining(), joinLists, options, error);
}

}  // namespace Relay
}  // namespace Halvex
