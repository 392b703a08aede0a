// ToolCommandLine: what the host programs' command lines have in common, so
// that livemedia-demo, livemedia-relay and livemedia-server read alike:
// --version with the package's version, one layout of --help (an option
// with its value's name on one line, what it does and its default indented
// below), and an error as one line that starts with the program's name and
// ends with where to find the help, never the whole help.
//
// Thread-safety: functions of their arguments; HelpFormatter is immutable.

#ifndef HALVEX_TOOLS_CLI_TOOL_COMMAND_LINE_H_
#define HALVEX_TOOLS_CLI_TOOL_COMMAND_LINE_H_

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace Halvex {
namespace Cli {

// The package's version (the CMake project's), e.g. "1.0.0".
const char* PackageVersion();
// What --version prints: "livemedia-server 1.0.0\n".
std::string VersionText(const std::string& program);

// One option of a help text: "  --name VALUE\n" and the help below it,
// wrapped and indented.
std::string FormatOption(const std::string& nameAndValue,
                         const std::string& help);

// Renders a CLI11 app in the house layout: "Usage:", the description, the
// arguments and the options (each as FormatOption, the value named by the
// option's option_text, "; default X" added from its captured default), and
// the footer. No CLI11 type or validator names.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_option(const CLI::Option* option,
                          bool positional) const override;
};

// Gives `app` the house layout of --help and a --version flag.
void UseHouseStyle(CLI::App& app, const std::string& program);

// The one error line: "PROGRAM: MESSAGE (see PROGRAM --help)\n".
std::string ErrorText(const std::string& program, const std::string& message);

// What a program does with CLI11's parse outcome: --help and --version go
// to `out` with status 0; an error is ErrorText on `err` with status 2.
int ReportParseOutcome(const CLI::App& app, const std::string& program,
                       const CLI::ParseError& outcome, std::ostream& out,
                       std::ostream& err);

}  // namespace Cli
}  // namespace Halvex

#endif  // HALVEX_TOOLS_CLI_TOOL_COMMAND_LINE_H_
