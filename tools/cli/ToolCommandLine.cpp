/*
 * Builds the text that command line tools print around CLI11: help, version and error lines.
 * UseHouseStyle has to run before parsing, since it installs the formatter and the version flag.
 * When parsing throws, ReportParseOutcome picks the stream and the exit status; for help it calls
 * app.help(), which comes back through make_help, make_option and FormatOption to Wrap. Nothing
 * here keeps state between calls.
 */
#include "ToolCommandLine.h"

#include <sstream>
#include <vector>

namespace Halvex {
namespace Cli {
namespace {

constexpr size_t HelpWidth = 78;
constexpr const char* HelpIndent = "      ";

// Words of `text` on lines of at most HelpWidth, each line indented; a
// newline in the text is kept.
std::string Wrap(const std::string& text, const std::string& indent) {
  std::string out;
  std::istringstream paragraphs(text);
  std::string paragraph;
  while (std::getline(paragraphs, paragraph)) {
    std::istringstream words(paragraph);
    std::string word;
    std::string line = indent;
    bool empty = true;
    while (words >> word) {
      // The 1 is the joining space: a line of 70 characters takes a 7 letter word (78) but not one
      // of 8 (79). The first word skips the test, so a word wider than the line stands alone and
      // is not cut.
      if (!empty && line.size() + 1 + word.size() > HelpWidth) {
        out += line + "\n";
        line = indent;
        empty = true;
      }
      if (!empty) line += ' ';
      line += word;
      empty = false;
    }
    // A blank paragraph becomes a bare newline without the indent; an empty text never enters the
    // loop and gives an empty string.
    out += empty ? std::string("\n") : line + "\n";
  }
  return out;
}

}  // namespace

const char* PackageVersion() { return HALVEX_PACKAGE_VERSION; }

std::string VersionText(const std::string& program) {
  return program + " " + PackageVersion() + "\n";
}

std::string FormatOption(const std::string& nameAndValue,
                         const std::string& help) {
  return "  " + nameAndValue + "\n" + Wrap(help, HelpIndent);
}

std::string HelpFormatter::make_option(const CLI::Option* option,
                                       bool positional) const {
  std::string name =
      positional ? option->get_name(true) : option->get_name(false, true);
  if (!positional && option->get_items_expected_max() != 0) {
    name +=
        " " + (option->get_option_text().empty() ? std::string("VALUE")
                                                 : option->get_option_text());
  }
  std::string help = option->get_description();
  if (!option->get_default_str().empty()) {
    // Help "port" with default 1935 reads "port; default 1935"; without help it is "default 1935".
    help +=
        (help.empty() ? "default " : "; default ") + option->get_default_str();
  }
  return FormatOption(name, help);
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode) const {
  std::vector<const CLI::Option*> positionals;
  std::vector<const CLI::Option*> options;
  // An option that has a positional name is listed as an argument only, even if it has dashed
  // names too.
  for (const CLI::Option* option : app->get_options()) {
    (option->get_positional() ? positionals : options).push_back(option);
  }
  std::ostringstream out;
  out << "Usage: " << name << " [options]";
  for (const CLI::Option* option : positionals)
    out << " " << option->get_name(true);
  out << "\n";
  if (!app->get_description().empty()) {
    out << "\n" << Wrap(app->get_description(), "");
  }
  if (!positionals.empty()) {
    out << "\nArguments:\n";
    for (const CLI::Option* option : positionals)
      out << make_option(option, true);
  }
  out << "\nOptions:\n";
  for (const CLI::Option* option : options) out << make_option(option, false);
  if (!app->get_footer().empty()) out << "\n" << Wrap(app->get_footer(), "");
  return out.str();
}

void UseHouseStyle(CLI::App& app, const std::string& program) {
  app.name(program);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "this text");
  app.set_version_flag("--version", VersionText(program),
                       "the version, then exit");
}

std::string ErrorText(const std::string& program, const std::string& message) {
  return program + ": " + message + " (see " + program + " --help)\n";
}

int ReportParseOutcome(const CLI::App& app, const std::string& program,
                       const CLI::ParseError& outcome, std::ostream& out,
                       std::ostream& err) {
  // CLI11 throws help and version requests as parse errors too, so these names are tested before
  // anything counts as a failure.
  if (outcome.get_name() == "CallForHelp" ||
      outcome.get_name() == "CallForAllHelp") {
    out << app.help();
    return 0;
  }
  if (outcome.get_name() == "CallForVersion") {
    // This is the text given to set_version_flag, which already ends in a newline.
    out << outcome.what();
    return 0;
  }
  err << ErrorText(program, outcome.what());
  return 2;
}

}  // namespace Cli
}  // namespace Halvex
