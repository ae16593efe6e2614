/*
 * Defines on a CLI11 command the options that several commands share, each bound to a variable the
 * caller owns. After parsing, `given` and the read methods turn those variables back into
 * optionals that tell whether each option appeared. The order of calls is therefore define, parse,
 * then read. usableCores sets how many workers are worth running from the process's CPU affinity.
 */
#include "host/cli/shared_options.h"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <sstream>

#include "host/core/render_options.h"

namespace host {

// Shared with `set`, so the mode names are explained in the same words wherever they can be
// chosen.
const char* const kRawHelp =
    "preview: the camera's own JPEG inside the raw file, when it is as large as the rendering (fast, the look the "
    "camera showed); develop: the sensor's data, demosaiced with the camera's white balance";
const char* const kMetadataHelp =
    "authorship: creator, copyright, credit, caption, title, keywords and capture date, no place or camera serial; "
    "all: everything but the thumbnail and maker notes, the place included; none: nothing";

namespace {

// CLI11 has filled the bound `value` during parsing. This only reports whether the option
// appeared, so it must run after parsing, or every option reads as left out.
template <typename T>
std::optional<T> givenValue(const CLI::App& command, const std::string& option, const T& value) {
  if (command.count(option) == 0) return std::nullopt;
  return value;
}

// `lead` before the help's text, which goes on in lower case.
std::string helpText(std::string_view lead, std::string_view text) {
  // The first letter of `text` is lowered because it now follows the lead: with "With --watch: ",
  // "Watch the folders' subfolders too" becomes "With --watch: watch the folders' subfolders too".
  if (lead.empty()) return std::string(text);
  std::string out = std::string(lead) + std::string(text);
  out[lead.size()] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[lead.size()])));
  return out;
}

// As the help shows defaults: 2, not 2.000000.
std::string shortNumber(double value) {
  // The stream's default format uses at most six significant digits and no trailing zeros, so 2.0
  // prints "2" and 0.5 prints "0.5".
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling process. If the affinity cannot be read, one worker is the
  // cautious answer.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // The upper bound matches the range --jobs accepts, so this value can always serve as its
  // default; a 64-core set gives 32.
  return std::clamp(CPU_COUNT(&set), 1, 32);
}

// The three overloads differ only in the value's type and share givenValue.
std::optional<std::string> given(const CLI::App& command, const std::string& option, const std::string& value) {
  return givenValue(command, option, value);
}

std::optional<double> given(const CLI::App& command, const std::string& option, double value) {
  return givenValue(command, option, value);
}

std::optional<std::size_t> given(const CLI::App& command, const std::string& option, std::size_t value) {
  return givenValue(command, option, value);
}

void addPortfolio(CLI::App& command, std::string& portfolio, std::string_view forWhat) {
  command.add_option("--portfolio", portfolio, "Publish to this portfolio, for this " + std::string(forWhat) + " only")
      ->type_name("PORTFOLIO_ID");
}

void addJobs(CLI::App& command, int& jobs) {
  // capture_default_str shows the variable's value at the time of this call. `jobs` must already
  // hold its default, such as usableCores, for the help to show it.
  command.add_option("--jobs", jobs, "Photos published at a time (default: the cores this process may use)")
      ->check(CLI::Range(1, 32))
      ->capture_default_str();
}

void addAsIs(CLI::App& command, bool& asIs) {
  command.add_flag("--as-is", asIs, "Publish JPEG files unchanged instead of rendering them");
}

void addRetryWait(CLI::App& command, double& firstWait) {
  // The empty group keeps the option out of the help while it still parses.
  command.add_option("--retry-wait", firstWait)->check(CLI::Range(0.0, 60.0))->group("");
}

void RenderingOptions::define(CLI::App& command) {
  command
      .add_option("--raw", raw,
                  std::string("How raw files are rendered, for this run (default: as set with plinthmark set raw, "
                              "else preview). ") +
                      kRawHelp)
      ->check(CLI::IsMember(rawRenderingNames()))
      ->type_name("MODE");
  command
      .add_option("--metadata", metadata,
                  std::string("Which metadata a published photo keeps, for this run (default: as set with "
                              "plinthmark set metadata, else authorship). ") +
                      kMetadataHelp)
      ->check(CLI::IsMember(metadataPolicyNames()))
      ->type_name("POLICY");
}

RenderingFlags RenderingOptions::read(const CLI::App& command) const {
  return {given(command, "--raw", raw), given(command, "--metadata", metadata)};
}

void WatchOptionSet::define(CLI::App& command, std::string_view lead) {
  command.add_flag("--recursive", recursive, helpText(lead, "Watch the folders' subfolders too"));
  command.add_flag("--new-only", newOnly,
                   helpText(lead, "Leave the photos that were in the folders before they were first watched"));
  command
      .add_option("--poll", pollSeconds,
                  helpText(lead, "Scan the folders every SECONDS (default " + shortNumber(kDefaultScanSeconds) +
                                     ") instead of asking the system to tell of changes; network file systems are "
                                     "always scanned"))
      ->expected(0, 1)
      ->type_name("[SECONDS]");
  command
      .add_option("--settle", settle,
                  helpText(lead, "Seconds a closed file must stay unchanged before it is published"))
      ->check(CLI::Range(0.05, 600.0))
      ->capture_default_str();
}

void WatchOptionSet::read(const CLI::App& command, WatchFlags& flags) const {
  flags.recursive = recursive;
  flags.newOnly = newOnly;
  // Both are read through `given`, so the flags record whether they appeared and not only their
  // value.
  flags.poll = given(command, "--poll", pollSeconds);
  flags.settle = given(command, "--settle", settle);
}

}  // namespace host
