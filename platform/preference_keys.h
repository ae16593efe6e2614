// The names under which the plug-in keeps its preferences: the file of a domain and its keys. They
// are a stored format, read back by every later version and by the host's warnings, so they are
// spelled here once.
#pragma once

#include <string_view>

namespace platform::preferences {

inline constexpr std::string_view kFileName = "preferences.json";

inline constexpr std::string_view kBaseURL = "baseUrl";
inline constexpr std::string_view kLastPortfolioID = "lastPortfolioId";
inline constexpr std::string_view kPersonalAccessToken = "personalAccessToken";
inline constexpr std::string_view kOAuthAccessToken = "oauthAccessToken";
inline constexpr std::string_view kOAuthRefreshToken = "oauthRefreshToken";
inline constexpr std::string_view kOAuthExpiresAt = "oauthExpiresAt";
inline constexpr std::string_view kOAuthScope = "oauthScope";
inline constexpr std::string_view kPublishedRemoteIDs = "publishedRemoteIds";

}  // namespace platform::preferences
