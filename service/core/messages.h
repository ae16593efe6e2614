// User-facing messages for failed service calls, and whether a failure is worth publishing again.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace PlinthmarkAPI {

inline constexpr std::string_view kNoResponseMessage =
    "Network error (no response). Check your connection and Publish again \u2014 the same photo will not be "
    "duplicated. [NETWORK]";
inline constexpr std::string_view kOfflineMessage =
    "Network error (offline or unreachable). Check your connection and Publish again \u2014 the same photo will not "
    "be duplicated. [NETWORK]";
inline constexpr std::string_view kTimeoutMessage =
    "Upload timed out. Check your connection and Publish again \u2014 the same photo will not be duplicated. "
    "[TIMEOUT]";
// None of these is worth publishing again, so neither may hold a word that the retry rule looks for.
inline constexpr std::string_view kRedirectRefusedMessage =
    "The service sent the request on to another address, which Plinthmark does not follow: your credentials stay "
    "with the base URL you chose. Check the base URL in Plugin Manager. [REDIRECT]";
inline constexpr std::string_view kTooManyRedirectsMessage =
    "The service redirected the request too many times, most likely in a loop, so Plinthmark stopped sending it. "
    "Check the base URL in Plugin Manager. [TOO_MANY_REDIRECTS]";
inline constexpr std::string_view kReplyTooLargeMessage =
    "The service's reply is larger than 16 MB, far beyond any answer of Plinthmark, and was not read. Check the base "
    "URL in Plugin Manager. [REPLY_TOO_LARGE]";
// Publishing again cannot help until this computer trusts the certificate, so it holds no word that
// the retry rule looks for either.
inline constexpr std::string_view kCertificateUntrustedMessage =
    "The service's certificate is not trusted by this computer, so nothing was sent. If you reach the service "
    "through a company proxy, or use a test service, set SSL_CERT_FILE to the file of its certificate authority; "
    "otherwise check the base URL in Plugin Manager. [CERTIFICATE]";
inline constexpr std::string_view kNoCredentialMessage =
    "Connect to Plinthmark or enter a personal access token in Plugin Manager.";
inline constexpr std::string_view kChoosePortfolioMessage = "Choose a portfolio before publishing.";

// The message for an error reply of the service (status outside 200 to 299).
std::string apiErrorMessage(std::string_view data, std::int64_t status);
// The message for a failure of the HTTP stack (a platform::URLError, or any other error by its text).
std::string networkErrorMessage(const std::exception& error);
bool isRetryablePublishError(std::string_view message);
// Whether publishing again may help after a failure with this message and, for an error reply of
// the service, its HTTP status (0 otherwise). A gateway or service that is down for a while (502,
// 503, 504) is as temporary when its reply describes why as when it does not; the words alone
// would miss it once the service's own description takes the place of "HTTP 503".
bool isRetryablePublishFailure(std::string_view message, std::int64_t status);

}  // namespace PlinthmarkAPI
