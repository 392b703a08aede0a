// MetricsText: the pieces of the Prometheus text format the server's
// metrics are written with.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_METRICS_TEXT_H_
#define HALVEX_TOOLS_SERVER_METRICS_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace Halvex {
namespace Server {

// The "# HELP" and "# TYPE" lines of a family.
void AppendFamily(std::string& out, std::string_view name,
                  std::string_view type, std::string_view help);

// One sample; `labels` is empty or `a="x",b="y"` (values escaped with
// LabelValue).
void AppendSample(std::string& out, std::string_view name,
                  std::string_view labels, uint64_t value);
void AppendSample(std::string& out, std::string_view name,
                  std::string_view labels, double value);

// `text` with backslash, double quote and newline escaped for a label value.
std::string LabelValue(std::string_view text);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_METRICS_TEXT_H_
