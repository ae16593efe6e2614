/*
 * Tests the functions that turn failures into user-facing text. apiErrorMessage words HTTP error
 * replies, networkErrorMessage words transport failures, and isRetryablePublishError classifies
 * finished messages as retryable or final. Each test is a table of inputs with the exact expected
 * string or verdict. The shared constants kTimeout, kOffline and kNoResponse link the message
 * tests to the retry tests, which expect those same messages to count as retryable.
 */
#include "service/core/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http.h"

namespace {

using platform::URLError;
using PlinthmarkAPI::apiErrorMessage;
using PlinthmarkAPI::isRetryablePublishError;
using PlinthmarkAPI::networkErrorMessage;
namespace url_error = platform::url_error;

// The exact text expected for a 413 whose body offers nothing usable; the retry tests also expect
// it to be final.
const std::string kTooLarge = "File exceeds max image size of 50 MB. [PAYLOAD_TOO_LARGE]";
const std::string kTimeout(PlinthmarkAPI::kTimeoutMessage);
const std::string kOffline(PlinthmarkAPI::kOfflineMessage);
const std::string kNoResponse(PlinthmarkAPI::kNoResponseMessage);

TEST(APIErrorMessage, BuildsTheMessageFromTheServicesFieldsOrTheStatus) {
  struct Case {
    std::string body;
    std::int64_t status;
    std::string message;
  };
  // The cases expect error_description to win when it is a non-empty string, otherwise error, and
  // a non-empty code to be appended in brackets. Without usable text the status is written as
  // "HTTP n", still followed by any code. A wrongly typed field is ignored on its own, so
  // {"error":42,"code":"bad_request"} gives "HTTP 400 [bad_request]". Text is returned untrimmed
  // with JSON escapes decoded to UTF-8. Status 0 and negative statuses are printed as given. For a
  // 413, a bare code still replaces the size text.
  const Case cases[] = {
      {R"({"error_description":"Token expired.","error":"invalid_token"})", 400, "Token expired."},
      {R"({"error_description":"","error":"invalid_token"})", 400, "invalid_token"},
      {R"({"error_description":7,"error":"invalid_token"})", 400, "invalid_token"},
      {R"({"error":"Portfolio is archived","code":"portfolio_archived"})", 409,
       "Portfolio is archived [portfolio_archived]"},
      {R"({"error_description":"Slow down","error":"x","code":"rate_limited"})", 429, "Slow down [rate_limited]"},
      {R"({"code":"invalid_title"})", 422, "HTTP 422 [invalid_title]"},
      {R"({"error":"","code":""})", 422, "HTTP 422"},
      {R"({"error":"  kept as sent \n"})", 400, "  kept as sent \n"},
      {R"({"error":"Caf\u00e9 ferm\u00e9"})", 400, "Caf\xc3\xa9 ferm\xc3\xa9"},
      // Unusable bodies: not JSON, not an object, fields of the wrong type.
      {"", 500, "HTTP 500"},
      {"<html>Bad Gateway</html>", 502, "HTTP 502"},
      {R"(["error","code"])", 400, "HTTP 400"},
      {R"({"error":42})", 400, "HTTP 400"},
      {R"({"error":42,"code":"bad_request"})", 400, "HTTP 400 [bad_request]"},
      {R"({"error":null,"error_description":["a"],"code":{"x":1}})", 503, "HTTP 503"},
      {R"("just a string")", 500, "HTTP 500"},
      {"null", 500, "HTTP 500"},
      {"{\"error\":\"\xff\xfe\"}", 400, "HTTP 400"},
      {R"({"error":"trailing"} garbage)", 400, "HTTP 400"},
      {"", 0, "HTTP 0"},
      {"", -1, "HTTP -1"},
      // 413 speaks of the size limit unless the service says something usable.
      {"", 413, kTooLarge},
      {"Request Entity Too Large", 413, kTooLarge},
      {"{}", 413, kTooLarge},
      {R"({"error":"","error_description":"","code":""})", 413, kTooLarge},
      {R"([{"error":"in an array"}])", 413, kTooLarge},
      {R"({"error":413})", 413, kTooLarge},
      {R"({"error":"Too big for this plan"})", 413, "Too big for this plan"},
      {R"({"code":"payload_too_large"})", 413, "HTTP 413 [payload_too_large]"},
  };
  // Body and status are streamed so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(apiErrorMessage(c.body, c.status), c.message) << c.body << " / " << c.status;
  }
}

// An exception type whose name contains a network word while its what() text does not. It is used
// below to show that the type's name is matched too.
struct NetworkFailureInTheName : std::runtime_error {
  NetworkFailureInTheName() : std::runtime_error("it broke") {}
};

TEST(NetworkErrorMessage, URLLoadingCodesComeFirstThenTheTextRules) {
  struct Case {
    const char* name;
    URLError error;
    std::string message;
  };
  // A code with its own mapping decides regardless of the text: the timeout code gives kTimeout
  // and the connectivity codes give kOffline. The refusal codes give their own messages: a
  // redirect to another origin, too many redirects, a reply over the length limit, and an
  // untrusted server certificate. Codes without a mapping fall through to the text rules, matched
  // case-insensitively: "timed out" or "timeout" give kTimeout, words such as "resolve",
  // "unreachable" or "host" give kOffline, and anything else, including empty text, gives
  // kNoResponse.
  const Case cases[] = {
      {"timed out", URLError(url_error::kTimedOut, "whatever"), kTimeout},
      {"not connected", URLError(url_error::kNotConnectedToInternet, "x"), kOffline},
      {"connection lost", URLError(url_error::kNetworkConnectionLost, "x"), kOffline},
      {"cannot find host", URLError(url_error::kCannotFindHost, "x"), kOffline},
      {"cannot connect", URLError(url_error::kCannotConnectToHost, "x"), kOffline},
      {"dns", URLError(url_error::kDNSLookupFailed, "x"), kOffline},
      {"roaming", URLError(url_error::kInternationalRoamingOff, "x"), kOffline},
      {"data not allowed", URLError(url_error::kDataNotAllowed, "x"), kOffline},
      {"call active", URLError(url_error::kCallIsActive, "x"), kOffline},
      // The code wins over words in the description.
      {"timed out, says offline", URLError(url_error::kTimedOut, "offline"), kTimeout},
      {"offline code, says timeout", URLError(url_error::kNotConnectedToInternet, "timeout"), kOffline},
      // Other codes go by their description; our domain text adds no rule word.
      {"cancelled", URLError(url_error::kCancelled, "The request was cancelled."), kNoResponse},
      {"bad response", URLError(url_error::kBadServerResponse, "The server returned a bad response."), kNoResponse},
      // Other TLS failures than an untrusted certificate stay network failures.
      {"tls", URLError(url_error::kSecureConnectionFailed, "A secure Connection cannot be made."), kOffline},
      {"client certificate",
       URLError(url_error::kClientCertificateRejected, "The client certificate could not be used."), kNoResponse},
      {"text says timed out", URLError(url_error::kUnknown, "Operation TIMED OUT"), kTimeout},
      {"text says Timeout", URLError(url_error::kUnknown, "Read Timeout"), kTimeout},
      {"text says resolve", URLError(url_error::kUnknown, "Could not Resolve proxy"), kOffline},
      {"text says unreachable", URLError(url_error::kUnknown, "Network is unreachable"), kOffline},
      {"text says host", URLError(url_error::kUnknown, "Bad HOST"), kOffline},
      {"empty text", URLError(url_error::kUnknown, ""), kNoResponse},
      // Refusals of our own are no network failure, whatever the description holds.
      {"redirect elsewhere", URLError(url_error::kRedirectToOtherOrigin, "to https://offline.example:443"),
       std::string(PlinthmarkAPI::kRedirectRefusedMessage)},
      {"redirect loop", URLError(url_error::kHTTPTooManyRedirects, "network connection"),
       std::string(PlinthmarkAPI::kTooManyRedirectsMessage)},
      {"reply too large", URLError(url_error::kDataLengthExceedsMaximum, "connection"),
       std::string(PlinthmarkAPI::kReplyTooLargeMessage)},
      // A certificate this computer does not trust, for whatever name, is no network failure either.
      {"untrusted", URLError(url_error::kServerCertificateUntrusted, "The certificate for this server is invalid."),
       std::string(PlinthmarkAPI::kCertificateUntrustedMessage)},
      {"untrusted, says connection", URLError(url_error::kServerCertificateUntrusted, "host connection timed out"),
       std::string(PlinthmarkAPI::kCertificateUntrustedMessage)},
  };
  // The case name, not the message, is streamed, since several rows share one expected message.
  for (const auto& c : cases) EXPECT_EQ(networkErrorMessage(c.error), c.message) << c.name;
}

// An exception other than URLError gets the same text rules applied to its what() text. Plain
// "boom" matches nothing and so gives kNoResponse.
TEST(NetworkErrorMessage, OtherErrorsGoByTheirTextAndKind) {
  EXPECT_EQ(networkErrorMessage(std::runtime_error("boom")), kNoResponse);
  EXPECT_EQ(networkErrorMessage(std::runtime_error("Connection reset by peer")), kOffline);
  EXPECT_EQ(networkErrorMessage(std::runtime_error("deadline: timed out")), kTimeout);
  // The kind's name is part of the text, as the platform's error domain is.
  EXPECT_EQ(networkErrorMessage(NetworkFailureInTheName()), kOffline);
}

// Each pattern is expected to match case-insensitively anywhere in the text, as "hTtP 504" and
// "Upstream [503]" show. Statuses 502 to 504 count in either the "HTTP n" or the bracketed "[n]"
// form.
TEST(RetryablePublishError, AnyOfTheFifteenTextsInAnyCase) {
  const char* retryable[] = {
      "Oops [NETWORK]",     "Oops [Timeout]",          "A Network Error happened",
      "It Timed Out",       "You are OFFLINE",         "Host Unreachable",
      "CONNECTION refused", "No Response from server", "x [IDEMPOTENCY_UNAVAILABLE]",
      "Http 503",           "HTTP 502 [bad_gateway]",  "hTtP 504",
      "Upstream [503]",     "Upstream [502]",          "Upstream [504]",
  };
  for (const char* message : retryable) EXPECT_TRUE(isRetryablePublishError(message)) << message;
  // The three transport messages must themselves be retryable, so any failure that
  // networkErrorMessage words as timeout, offline or no response is classed as retryable.
  for (auto message :
       {PlinthmarkAPI::kNoResponseMessage, PlinthmarkAPI::kOfflineMessage, PlinthmarkAPI::kTimeoutMessage}) {
    EXPECT_TRUE(isRetryablePublishError(message)) << message;
  }
}

TEST(RetryablePublishError, EverythingElseIsFinal) {
  // The cases expect other statuses to be final, including 500 next to the retryable 502 to 504.
  // Also final: the credential and portfolio prompts, size and empty-file errors, empty text,
  // bracketed numbers other than 502 to 504, and the four refusal messages.
  const std::string notRetryable[] = {
      "HTTP 500",
      "HTTP 429",
      "HTTP 413",
      "HTTP 422 [invalid_title]",
      std::string(PlinthmarkAPI::kNoCredentialMessage),
      std::string(PlinthmarkAPI::kChoosePortfolioMessage),
      "Empty file. [EMPTY_FILE]",
      kTooLarge,
      "File is 51.2 MB; max image size is 50 MB. Export a smaller JPEG or lower quality. [PAYLOAD_TOO_LARGE]",
      "",
      "[50] [0]",
      std::string(PlinthmarkAPI::kRedirectRefusedMessage),
      std::string(PlinthmarkAPI::kTooManyRedirectsMessage),
      std::string(PlinthmarkAPI::kReplyTooLargeMessage),
      std::string(PlinthmarkAPI::kCertificateUntrustedMessage),
  };
  for (const auto& message : notRetryable) {
    EXPECT_FALSE(isRetryablePublishError(message)) << message;
  }
}

}  // namespace
