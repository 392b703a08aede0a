// RelayOptions: livemedia-relay's command line and its usage text.
//
// Thread-safety: plain values and functions of their arguments.

#ifndef HALVEX_TOOLS_RELAY_RELAY_OPTIONS_H_
#define HALVEX_TOOLS_RELAY_RELAY_OPTIONS_H_

#include <string>
#include <vector>

namespace Halvex {
namespace Relay {

struct JoinPoint {
  std::string label;  // as the user wrote it; names the file
  double seconds = 0;
};

struct RelayOptions {
  std::string input;  // "-" reads standard input
  std::string out;
  std::vector<JoinPoint> joins;  // sorted by time
  bool realtime = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Reads argv into `options`. False with a one-line reason in `error` for a
// command line the relay cannot run; --help or --version anywhere succeeds
// at once.
bool ParseRelayOptions(int argc, const char* const* argv, RelayOptions& options,
                       std::string& error);

// The --help text.
const char* RelayUsage();

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_RELAY_OPTIONS_H_
