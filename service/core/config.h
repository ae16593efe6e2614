// The service's address: the built-in default and the one rule by which every endpoint URL is made.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url.h"

namespace PlinthmarkConfig {

// https://plinthmark.com, made once.
const platform::URL& defaultBaseURL();

// Whether a base URL may be used at all: https with a host, or http to a loopback host
// (127.0.0.0/8, ::1, localhost). Tokens must never travel in clear text to another machine, and no
// other scheme may ever be reached.
bool isUsableBaseURL(const platform::URL& url);

// The base (given, or the stored base URL) without trailing slashes, joined with `path` (given a
// leading "/" when it has none). Always a URL: a path that would not parse is percent-encoded.
// A given base that is not usable is replaced by the stored base URL.
platform::URL apiURL(std::string_view path, const std::optional<platform::URL>& base = std::nullopt);

}  // namespace PlinthmarkConfig
