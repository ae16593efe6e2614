/*
 * Parses JSON bytes and reads typed members for record decoders, turning every mismatch into the
 * header's exceptions. `parse` and `tryParse` run the same non-throwing parse and accept only an
 * object or an array at the top level. Each member reader looks its key up once, treats a missing
 * key and JSON null alike, then checks the type before converting.
 */
#include "platform/json.h"

namespace platform::json {

nlohmann::json parse(std::string_view bytes) {
  // With exceptions off, malformed bytes yield a discarded value rather than throwing.
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Like the platform's parser without fragment support, only an object or an array is a document.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) throw ParseError();
  return value;
}

std::optional<nlohmann::json> tryParse(std::string_view bytes) {
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Malformed bytes and a bare scalar such as "42" both give nothing here.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
  return value;
}

void requireObject(const nlohmann::json& value, const char* what) {
  if (!value.is_object()) throw DecodingError(std::string("expected an object for ") + what);
}

std::string requiredString(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // Null counts as missing: {"k": null} throws "no value".
  if (it == object.end() || it->is_null()) throw DecodingError(std::string("no value for key \"") + key + "\"");
  if (!it->is_string()) throw DecodingError(std::string("expected a string at \"") + key + "\"");
  return it->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // A wrong type still throws here: {"k": 1} is not absent.
  if (!it->is_string()) throw DecodingError(std::string("expected a string at \"") + key + "\"");
  return it->get<std::string>();
}

std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw DecodingError(std::string("expected a boolean at \"") + key + "\"");
  return it->get<bool>();
}

const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodingError(std::string("no value for key \"") + key + "\"");
  if (!it->is_array()) throw DecodingError(std::string("expected an array at \"") + key + "\"");
  // The reference points into `object` and lives only as long as it.
  return *it;
}

}  // namespace platform::json
