// What the sections of the sandbox's server share: its answers, and what it reads from a request.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_message.h"

namespace sandbox {

// The store needs a key for every item; one that no header can carry never replays anything.
inline constexpr std::string_view kNoKeyPrefix = "\n";

void sendJson(web::Response& res, int status, const nlohmann::json& body);
void apiError(web::Response& res, int status, const std::string& error, const std::string& description,
              const std::string& code = {});
void oauthError(web::Response& res, int status, const std::string& error, const std::string& description);
void htmlPage(web::Response& res, int status, const std::string& title, const std::string& bodyHtml);

std::optional<std::string> bearerToken(const web::Request& req);
bool isFormContentType(const std::string& type);
std::string queryOf(const web::Request& req);

}  // namespace sandbox
