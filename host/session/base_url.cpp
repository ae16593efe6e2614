#include "host/session/base_url.h"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/preference_keys.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace host {
namespace {

constexpr std::string_view kAccepted =
    " Accepted: an https address (https://plinthmark.com), or http to this machine only (http://localhost:PORT, "
    "http://127.0.0.1:PORT, http://[::1]:PORT); an empty value restores the default.";

struct Parts {
  std::string scheme;
  std::string host;
  bool hasQuery = false;
  bool hasFragment = false;
};

// The URL as the plug-in's own parser reads it, so that the two can never disagree.
std::optional<Parts> parse(const std::string& text) {
  const auto url = platform::URL::parse(text);
  if (!url) return std::nullopt;
  return Parts{url->scheme(), url->host(), url->query().has_value(), url->fragment().has_value()};
}

std::string inQuotes(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

}  // namespace

std::optional<std::string> baseURLProblem(std::string_view entry) {
  const std::string text = platform::unicode::trim(entry);
  if (text.empty()) return std::nullopt;
  // The plug-in keeps the entry without its trailing slashes and reads it back from that text.
  std::string kept = text;
  while (!kept.empty() && kept.back() == '/') kept.pop_back();
  const auto parts = parse(text);
  const auto keptParts = parts ? parse(kept) : std::nullopt;
  std::string why;
  if (!parts || !keptParts) {
    why = inQuotes(text) + " is not a URL.";
  } else if (keptParts->scheme != "https" && keptParts->scheme != "http") {
    why = inQuotes(text) + " is not an http or https address.";
  } else if (keptParts->host.empty()) {
    why = inQuotes(text) + " names no host.";
  } else if (keptParts->scheme == "http" && !platform::isLoopbackHost(keptParts->host)) {
    why = inQuotes(text) + " would send your tokens unencrypted to another machine.";
  } else if (keptParts->hasQuery || keptParts->hasFragment) {
    why = inQuotes(text) + " has a query or a fragment, which a base URL cannot carry.";
  } else {
    return std::nullopt;
  }
  return why + std::string(kAccepted);
}

std::optional<std::string> storedBaseURLWarning(const std::filesystem::path& preferences, const std::string& used) {
  // Read as the plug-in reads it: never through a link, a folder or another user's file, which read
  // as the defaults with the reason the plug-in logs.
  const platform::Defaults stored(preferences);
  if (auto problem = stored.readProblem()) return *problem;
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(preferences, ignored)) && stored.hasSetAsideCopies()) {
    // Set aside by the program that found it half written: gone, but not forgotten.
    return "Your preferences were not a whole JSON object and were set aside beside " + preferences.string() + " (" +
           preferences.filename().string() + ".corrupt-…); using the defaults. Set again what they held.";
  }
  const auto value = stored.stringForKey(platform::preferences::kBaseURL);
  if (!value) return std::nullopt;
  const std::string text = platform::unicode::trim(*value);
  const auto problem = baseURLProblem(text);
  if (!problem) return std::nullopt;
  return "The stored base URL is not used: " + problem->substr(0, problem->find(" Accepted:")) + " Using " + used +
         "; \"plinthmark set base-url\" changes it.";
}

}  // namespace host
