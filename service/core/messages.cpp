/*
 * Turns failed service calls into the messages a person sees and judges whether publishing again
 * may help. apiErrorMessage reads the service's JSON error reply, networkErrorMessage maps a
 * platform::URLError by code and any other error by words in its text and kind name, and the retry
 * tests match words in the resulting message, which is why the fixed messages' wording matters.
 */
#include "service/core/messages.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace PlinthmarkAPI {

namespace {

// A present key whose value is not a string, or is an empty string, counts as absent, so the next
// key in apiErrorMessage's order is tried.
std::optional<std::string> nonEmptyString(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string value = found->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The name of an error's kind, standing in for the platform's error domain.
std::string domainOf(const std::exception& error) {
  if (const auto* urlError = dynamic_cast<const platform::URLError*>(&error)) return urlError->domain();
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence the free deleter; when it fails (status not 0) the
  // mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace

std::string apiErrorMessage(std::string_view data, std::int64_t status) {
  if (const auto body = platform::json::tryParse(data); body && body->is_object()) {
    // Example: {"error":"invalid_grant","code":"AUTH_1"} gives "invalid_grant [AUTH_1]"; a code
    // alone gives "HTTP 400 [AUTH_1]"; "error_description" wins over "error".
    auto message = nonEmptyString(*body, "error_description");
    if (!message) message = nonEmptyString(*body, "error");
    const auto code = nonEmptyString(*body, "code");
    if (message && code) return *message + " [" + *code + "]";
    if (message) return *message;
    if (code) return "HTTP " + std::to_string(status) + " [" + *code + "]";
  }
  // The size message is used only for a 413 whose body gave neither message nor code.
  if (status == 413) return "File exceeds max image size of " + std::to_string(50) + " MB. [PAYLOAD_TOO_LARGE]";
  return "HTTP " + std::to_string(status);
}

std::string networkErrorMessage(const std::exception& error) {
  if (const auto* urlError = dynamic_cast<const platform::URLError*>(&error)) {
    namespace code = platform::url_error;
    switch (urlError->code()) {
      case code::kTimedOut:
        return std::string(kTimeoutMessage);
      case code::kNotConnectedToInternet:
      case code::kNetworkConnectionLost:
      case code::kCannotFindHost:
      case code::kCannotConnectToHost:
      case code::kDNSLookupFailed:
      case code::kInternationalRoamingOff:
      case code::kDataNotAllowed:
      case code::kCallIsActive:
        return std::string(kOfflineMessage);
      case code::kServerCertificateUntrusted:
        return std::string(kCertificateUntrustedMessage);
      case code::kRedirectToOtherOrigin:
        return std::string(kRedirectRefusedMessage);
      case code::kHTTPTooManyRedirects:
        return std::string(kTooManyRedirectsMessage);
      case code::kDataLengthExceedsMaximum:
        return std::string(kReplyTooLargeMessage);
      default:
        break;
    }
  }
  // Errors not matched by code are judged by words in their description and kind name, lowercased;
  // a std::runtime_error saying "Connection reset" yields the offline message.
  const std::string description = dynamic_cast<const platform::URLError*>(&error)
                                      ? static_cast<const platform::URLError&>(error).description()
                                      : std::string(error.what());
  const std::string text = platform::unicode::lowercase(description + " " + domainOf(error));
  if (containsAny(text, {"timeout", "timed out"})) return std::string(kTimeoutMessage);
  if (containsAny(text, {"offline", "network", "resolve", "host", "unreachable", "connection"})) {
    return std::string(kOfflineMessage);
  }
  return std::string(kNoResponseMessage);
}

bool isRetryablePublishError(std::string_view message) {
  const std::string text = platform::unicode::lowercase(message);
  // Plain substring matching on the lowercased message: kTimeoutMessage holds "[timeout]" and is
  // retryable, while the redirect, reply-size and certificate messages hold none of these words.
  return containsAny(
      text, {"[network]", "[timeout]", "network error", "timed out", "offline", "unreachable", "connection",
             "no response", "idempotency_unavailable", "http 503", "http 502", "http 504", "[503]", "[502]", "[504]"});
}

bool isRetryablePublishFailure(std::string_view message, std::int64_t status) {
  return status == 502 || status == 503 || status == 504 || isRetryablePublishError(message);
}

}  // namespace PlinthmarkAPI
