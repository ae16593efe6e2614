#include "log/plinthmark_log.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/log_sink.h"
#include "platform/unicode.h"

namespace PlinthmarkLog {
namespace {

constexpr std::size_t kValueLimit = 200;
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::array<std::string_view, 10> kAllowed = {"event",  "media_id",       "portfolio_id", "portfolio_media_id",
                                                       "status", "code",           "error",        "retryable",
                                                       "count",  "idempotency_key"};

constexpr std::array<std::string_view, 11> kSensitiveSubstrings = {
    "authorization", "bearer", "access_token",        "refresh_token", "token",        "password",
    "secret",        "pat",    "personalaccesstoken", "code_verifier", "client_secret"};

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // Whole numbers read without a fraction, as a number's description does.
      double number = value.get<double>();
      if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
        return std::to_string(static_cast<std::int64_t>(number));
      }
      return value.dump();
    }
    default:
      return value.dump();
  }
}

// One record is one line: breaks and other control characters are written as escapes so that no
// value (a service's error text, say) can forge a record of its own.
std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto appendEscape = [&](unsigned codepoint) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", codepoint);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendEscape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      appendEscape(static_cast<unsigned char>(text[++i]));  // C1 controls, NEL among them
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      appendEscape(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);  // line/paragraph separator
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

bool isSensitiveKey(std::string_view key) {
  auto normalised = platform::unicode::lettersAndNumbers(platform::unicode::lowercase(key));
  for (auto fragment : kSensitiveSubstrings) {
    if (normalised.find(withoutUnderscores(fragment)) != std::string::npos) return true;
    if (normalised.find(fragment) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The names a record shows: allowed, and not sensitive whatever the allow-list says. Worked out once,
// not for every field of every record.
const std::set<std::string, std::less<>>& shown() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> result;
    for (const auto name : kAllowed) {
      if (!isSensitiveKey(name)) result.emplace(name);
    }
    return result;
  }();
  return names;
}

}  // namespace

std::string sanitize(std::string_view /*key*/, const nlohmann::json& value) {
  if (value.is_null()) return "nil";
  auto text = describe(value);
  auto lowered = platform::unicode::lowercase(text);
  if (lowered.find("bearer ") != std::string::npos || lowered.find("plmk_") != std::string::npos) {
    return std::string(kRedacted);
  }
  // No more characters than bytes: only a long text is counted.
  if (text.size() > kValueLimit && platform::unicode::characterCount(text) > kValueLimit) {
    text = platform::unicode::characterPrefix(text, kValueLimit);
    text += kEllipsis;
  }
  return escapeControls(text);
}

std::optional<std::string> format(const Fields& fields, std::string_view level) {
  std::string parts;
  // The map keeps its names in ascending byte order.
  for (const auto& [name, value] : fields) {
    if (!shown().contains(name)) continue;
    if (!parts.empty()) parts.push_back(' ');
    parts += name;
    parts.push_back('=');
    parts += sanitize(name, value);
  }
  if (parts.empty()) return std::nullopt;
  return "Plinthmark[" + escapeControls(level) + "] " + parts;
}

void write(const Fields& fields, std::string_view level) {
  try {
    if (auto line = format(fields, level)) platform::log_sink::writeLine(*line);
  } catch (...) {
    // A diagnostic record must never be the reason an operation fails.
  }
}

}  // namespace PlinthmarkLog
