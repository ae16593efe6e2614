// Small text helpers with no rule of the plug-in's in them, for the page, the sandbox and the
// server alike.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Without the spaces and tabs at either end: the optional white space around an HTTP field value.
std::string_view trimSpaceAndTab(std::string_view text);

// Safe inside an HTML element or a quoted attribute: & < > " ' as character references.
std::string htmlEscape(std::string_view text);

}  // namespace common
