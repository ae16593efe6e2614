// What the plug-in sends to the Plinthmark service and relies on: the one place that names the
// service's paths.
#pragma once

#include <string_view>

namespace PlinthmarkContract {

inline constexpr std::string_view kPortfoliosPath = "/api/v1/portfolios";  // GET, bearer
inline constexpr std::string_view kMediaPath = "/api/v1/media";            // POST multipart, Idempotency-Key
inline constexpr std::string_view kAuthorizePath = "/oauth/authorize";     // opened in the browser
inline constexpr std::string_view kTokenPath = "/api/oauth/token";         // POST form: code or refresh grant
inline constexpr std::string_view kRevokePath = "/api/oauth/revoke";       // POST form: token=
inline constexpr std::string_view kDashboardPortfolioPath = "/dashboard/portfolio/";  // + portfolio id

}  // namespace PlinthmarkContract
