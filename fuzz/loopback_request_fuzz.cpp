// The loopback's reading of whatever a local client sends as the browser's redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/loopback_server.h"

namespace {

constexpr std::string_view kExpectedState = "Zq3-._~state";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto outcome = PlinthmarkOAuthLoopback::evaluateRequest(bytes, kExpectedState);
  const auto& result = outcome.result;

  // A success carries a code and nothing else, and only the success page says 200.
  check(result.ok == (outcome.status == 200));
  check(result.ok ? (result.code && !result.code->empty() && !result.error) : (!result.code && result.error));
  check(outcome.status.has_value() != outcome.html.empty());

  if (outcome.status) {
    // Whatever the query said, the page holds no markup of its making.
    check(outcome.html.find("<script") == std::string::npos);
    check(outcome.html.find("<img") == std::string::npos);
    const std::string response = PlinthmarkOAuthLoopback::responseBytes(*outcome.status, outcome.html);
    check(response.ends_with(outcome.html));
    check(response.find("Content-Length: " + std::to_string(outcome.html.size()) + "\r\n") != std::string::npos);
  }
  return 0;
}
