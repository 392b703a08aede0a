// livemedia-demo: a host that embeds the live media service the way a media
// platform does and checks that nothing went wrong. See --help.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "DemoOptions.h"
#include "DemoReport.h"
#include "DemoRun.h"
#include "ToolCommandLine.h"

namespace {
constexpr const char* Program = "livemedia-demo";
}  // namespace

int main(int argc, char** argv) {
  using namespace Halvex::Demo;
  DemoOptions options;
  std::string error;
  switch (ParseDemoOptions(argc, argv, options, error)) {
    case ParseOutcome::Help: std::cout << DemoUsage(Program); return 0;
    case ParseOutcome::Version:
      std::cout << Halvex::Cli::VersionText(Program);
      return 0;
    case ParseOutcome::Bad:
      std::cerr << Halvex::Cli::ErrorText(Program, error);
      return 2;
    case ParseOutcome::Run: break;
  }

  // A summary that cannot be written is found now, not after the whole run.
  std::ofstream json;
  if (!options.jsonPath.empty()) {
    json.open(options.jsonPath, std::ios::out | std::ios::trunc);
    if (!json) {
      std::cerr << Program << ": cannot write the --json file "
                << options.jsonPath << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }

  // On a terminal the progress line is rewritten in place; into a file or a
  // pipe each second gets a line of its own.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const DemoSummary summary = RunDemo(options, [&](const ProgressSample& s) {
    if (terminal) {
      std::cout << "\r\033[K" << FormatProgress(s) << std::flush;
    } else {
      std::cout << FormatProgress(s) << std::endl;
    }
  });
  if (terminal) std::cout << "\n";
  std::cout << "\n" << FormatSummary(options, summary) << std::flush;

  if (json.is_open()) {
    json << SummaryJson(options, summary);
    json.close();
    if (!json) {
      std::cerr << Program << ": cannot write " << options.jsonPath << "\n";
      return 1;
    }
  }
  if (!summary.Ok()) {
    std::cerr << Program << ": " << summary.failures.size()
              << " check(s) failed; see the summary above\n";
    return 1;
  }
  return 0;
}
