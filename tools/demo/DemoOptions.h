// DemoOptions: the demo host's command line.
//
// Thread-safety: plain values.

#ifndef HALVEX_TOOLS_DEMO_DEMO_OPTIONS_H_
#define HALVEX_TOOLS_DEMO_DEMO_OPTIONS_H_

#include <cstdint>
#include <string>

namespace Halvex {
namespace Demo {

struct DemoOptions {
  uint32_t videoStreams = 64;
  uint32_t audioStreams = 64;
  uint32_t producers = 4;
  uint32_t seconds = 5;
  uint32_t fps = 30;
  uint32_t gop = 60;
  uint32_t packetsPerFrame = 4;
  uint32_t packetBytes = 1200;
  uint32_t audioRate = 50;
  uint32_t joiners = 32;
  uint32_t minRatePercent = 90;  // of the offered packet rate
  // One packet in this many, by identity, is checked byte for byte; every
  // packet is checked by identity and length.
  uint32_t checkEvery = 64;
  uint64_t seed = 1;
  std::string jsonPath;  // empty: no JSON summary
};

enum class ParseOutcome { Run, Help, Version, Bad };

// Reads argv into `options`, leaving defaults where an option is absent.
// --help or --version anywhere wins. On Bad, `error` holds a one-line reason.
ParseOutcome ParseDemoOptions(int argc, const char* const* argv,
                              DemoOptions& options, std::string& error);

// The usage text, every option with its default and range.
std::string DemoUsage(const char* program);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_OPTIONS_H_
