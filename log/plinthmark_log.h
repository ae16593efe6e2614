// Diagnostic records: one log line each, allow-listed field names, credentials redacted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace PlinthmarkLog {

// Field name to value; a null value is written as "nil".
using Fields = std::map<std::string, nlohmann::json>;

void write(const Fields& fields, std::string_view level);

// The rules behind write(), exposed for tests and benchmarks.
bool isSensitiveKey(std::string_view key);
std::string sanitize(std::string_view key, const nlohmann::json& value);
// The line write() would log, or nothing when no field may be shown.
std::optional<std::string> format(const Fields& fields, std::string_view level);

}  // namespace PlinthmarkLog
