// What the sections of the sandbox's server share: its answers, and what it reads from a request.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// httplib would parse a multipart body itself, leniently; the upload handler parses the raw bytes.
inline constexpr const char* kStashedContentType = "X-Sandbox-Original-Content-Type";
// The store needs a key for every item; one that no header can carry never replays anything.
inline constexpr std::string_view kNoKeyPrefix = "\n";

void sendJson(httplib::Response& res, int status, const nlohmann::json& body);
void apiError(httplib::Response& res, int status, const std::string& error, const std::string& description,
              const std::string& code = {});
void oauthError(httplib::Response& res, int status, const std::string& error, const std::string& description);
void htmlPage(httplib::Response& res, int status, const std::string& title, const std::string& bodyHtml);

std::optional<std::string> bearerToken(const httplib::Request& req);
bool isFormContentType(const std::string& type);
std::string queryOf(const httplib::Request& req);

}  // namespace sandbox
