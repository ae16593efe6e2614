// The service's address: the built-in default and the one rule by which every endpoint URL is made.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url.h"

namespace PlinthmarkConfig {

// https://plinthmark.com, made once.
const platform::URL& defaultBaseURL();

// The base (given, or the stored base URL) without trailing slashes, joined with `path` (given a
// leading "/" when it has none). Always a URL: a path that would not parse is percent-encoded.
platform::URL apiURL(std::string_view path, const std::optional<platform::URL>& base = std::nullopt);

}  // namespace PlinthmarkConfig
