// The parts of the browser sign-in that need no browser: the authorize URL and the reading of the
// loopback's result. PlinthmarkOAuth::connect() puts them together.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "auth/loopback_server.h"
#include "platform/url.h"

namespace PlinthmarkAuthorization {

inline constexpr double kWaitLimitSeconds = 180;
inline constexpr double kPollIntervalSeconds = 0.1;
inline constexpr std::size_t kVerifierLength = 64;
inline constexpr std::size_t kStateLength = 32;
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// The authorize page on the stored base URL with the seven query items of the code grant; throws
// PlinthmarkAPIError "Could not build authorization URL." when no URL comes of it.
platform::URL authorizeURL(std::string_view challenge, std::string_view state);

// What the user reads when the loopback server cannot listen for the browser: the port, and for a
// port that is taken, that another program holds it and what to do about it.
std::string loopbackFailureMessage(std::error_code error);

// The code to exchange, or throws the PlinthmarkAPIError that the result stands for.
std::string authorizationCode(const PlinthmarkOAuthLoopbackResult& result);

}  // namespace PlinthmarkAuthorization
