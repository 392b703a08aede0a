// DemoReport: the demo's progress lines, its summary table and its JSON.
//
// Thread-safety: plain functions of their arguments.

#ifndef HALVEX_TOOLS_DEMO_DEMO_REPORT_H_
#define HALVEX_TOOLS_DEMO_DEMO_REPORT_H_

#include <string>

#include "DemoOptions.h"
#include "DemoRun.h"
#include "DemoSummary.h"

namespace Halvex {
namespace Demo {

std::string FormatProgress(const ProgressSample& sample);
std::string FormatSummary(const DemoOptions& options,
                          const DemoSummary& summary);
std::string SummaryJson(const DemoOptions& options, const DemoSummary& summary);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_REPORT_H_
