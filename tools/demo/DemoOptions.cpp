#include "DemoOptions.h"

#include <cerrno>
#include <cstdlib>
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
  uint32_t DemoOptions::*field32;
  uint64_t DemoOptions::*field64;
};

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
      {"--fps", "video frames per second per stream", 1, 240,
       &DemoOptions::fps, nullptr},
      {"--gop", "a key frame every this many frames", 1, 10000,
       &DemoOptions::gop, nullptr},
      {"--packets-per-frame",
       "packets of a delta frame; a key frame has four times as many", 1, 1000,
       &DemoOptions::packetsPerFrame, nullptr},
      {"--packet-bytes",
       "mean payload bytes of a video packet (each varies by up to a "
       "quarter; audio packets are a sixth of it)",
       16,
       1u << 20, &DemoOptions::packetBytes, nullptr},
      {"--audio-rate", "audio packets per second per stream", 1, 1000,
       &DemoOptions::audioRate, nullptr},
      {"--joiners",
       "late consumers that join random video streams at random times (0: "
       "none)",
       0, 100000, &DemoOptions::joiners, nullptr},
      {"--seed", "seed of the sizes, join times and join targets", 0,
       UINT64_MAX, nullptr, &DemoOptions::seed},
  };
  return options;
}

uint64_t Default(const NumericOption& option) {
  const DemoOptions defaults;
  return option.field32 != nullptr ? defaults.*option.field32
                                   : defaults.*option.field64;
}

// Whole decimal numbers only: "1e3", "0x10", " 5" and "-1" are refused
// rather than read as something the user did not mean.
bool ReadNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

ParseOutcome ParseDemoOptions(int argc, const char* const* argv,
                              DemoOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return ParseOutcome::Help;
    std::string value;
    bool hasValue = false;
    const size_t equals = flag.find('=');
    if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
      hasValue = true;
    }
    const auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };

    if (flag == "--json") {
      if (!takeValue() || value.empty()) {
        error = "--json needs a file name";
        return ParseOutcome::Bad;
      }
      options.jsonPath = value;
      continue;
    }
    const NumericOption* match = nullptr;
    for (const NumericOption& option : NumericOptions()) {
      if (flag == option.flag) match = &option;
    }
    if (match == nullptr) {
      error = "unknown option '" + flag + "'";
      return ParseOutcome::Bad;
    }
    if (!takeValue()) {
      error = flag + " needs a value";
      return ParseOutcome::Bad;
    }
    uint64_t number = 0;
    if (!ReadNumber(value, number) || number < match->minimum ||
        number > match->maximum) {
      error = flag + " takes a whole number from " +
              std::to_string(match->minimum) + " to " +
              std::to_string(match->maximum) + ", not '" + value + "'";
      return ParseOutcome::Bad;
    }
    if (match->field32 != nullptr) {
      options.*match->field32 = static_cast<uint32_t>(number);
    } else {
      options.*match->field64 = number;
    }
  }
  return ParseOutcome::Run;
}

std::string DemoUsage(const char* program) {
  std::ostringstream out;
  out << "Usage: " << program << " [options]\n"
      << "\n"
      << "Runs the live media service the way a media platform does: producer\n"
      << "threads push live video and audio streams, an observer forwards what\n"
      << "the service hands on, and late joiners fetch a stream's buffered group\n"
      << "and follow it live. Checks that every accepted packet arrives once, in\n"
      << "order and intact, and that every joiner's group splices onto the live\n"
      << "flow without a gap or a duplicate. Prints a progress line each second\n"
      << "and a summary at the end. Exit status: 0 if every check held, 1 if one\n"
      << "failed, 2 for bad options.\n"
      << "\n"
      << "Options (NAME VALUE or NAME=VALUE):\n";
  for (const NumericOption& option : NumericOptions()) {
    out << "  " << option.flag << " N\n      " << option.help << "; default "
        << Default(option) << ", from " << option.minimum << " to "
        << option.maximum << "\n";
  }
  out << "  --json FILE\n      also write the summary to FILE as JSON\n"
      << "  --help\n      this text\n"
      << "\n"
      << "Latency is from just before PushStream to the observer's call, in\n"
      << "milliseconds, within about 6%. 'held' in the progress line estimates\n"
      << "the memory the service holds for packets, headers included and list\n"
      << "nodes not: the bytes of every stream's current video group as the\n"
      << "observer last saw it, plus the bytes accepted and not yet handed to\n"
      << "the observer. Peak memory is the whole process's resident peak.\n";
  return out.str();
}

}  // namespace Demo
}  // namespace Halvex
