/*
 * Appends Prometheus text to a string the caller owns: a family's two header lines, and samples of
 * a name, optional labels in braces and a value. Labels are copied in as given.
 */
#include "MetricsText.h"

#include <cmath>
#include <cstdio>

namespace Halvex {
namespace Server {
namespace {

void AppendName(std::string& out, std::string_view name,
                std::string_view labels) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
}

}  // namespace

void AppendFamily(std::string& out, std::string_view name,
                  std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name,
                  std::string_view labels, uint64_t value) {
  AppendName(out, name, labels);
  out += std::to_string(value);
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name,
                  std::string_view labels, double value) {
  AppendName(out, name, labels);
  char text[32];
  // NaN and infinities are written as 0. Six significant digits are kept, so 1234567.0 becomes
  // 1.23457e+06.
  std::snprintf(text, sizeof text, "%.6g", std::isfinite(value) ? value : 0.0);
  out += text;
  out += '\n';
}

// One pass over the input, so an added backslash is not escaped again: a"b becomes a\"b.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace Server
}  // namespace Halvex
