// JSON parsing and strict record decoding, with errors that read like sentences.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

// The body was not JSON at all.
class ParseError : public std::runtime_error {
 public:
  ParseError() : std::runtime_error("The data couldn\u2019t be read because it isn\u2019t in the correct format.") {}
};

// The JSON did not fit the record: a required key is missing or a value has the wrong type.
class DecodingError : public std::runtime_error {
 public:
  explicit DecodingError(const std::string& detail)
      : std::runtime_error("The data couldn\u2019t be read because it is missing or has the wrong type (" + detail +
                           ")."),
        detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Parses a whole document (objects and arrays as the top level, like the platform's parser
// without options); throws ParseError.
nlohmann::json parse(std::string_view bytes);

// Parses, or nothing when the bytes are not JSON.
std::optional<nlohmann::json> tryParse(std::string_view bytes);

// Strict member access for record decoders. `required*` throw DecodingError when the key is
// missing, null or of another type; `optional*` give nothing for missing or null and throw for
// another type.
std::string requiredString(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key);
void requireObject(const nlohmann::json& value, const char* what);

}  // namespace platform::json
