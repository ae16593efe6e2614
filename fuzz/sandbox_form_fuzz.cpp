// The sandbox's reading of form bodies and URL queries, as the token endpoint and the authorize
// page receive them from anyone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/wire.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string encode(const sandbox::Params& params) {
  std::string out;
  for (const auto& [name, value] : params)
    out += (out.empty() ? "" : "&") + sandbox::percentEncode(name) + "=" + sandbox::percentEncode(value);
  return out;
}

void roundTrip(std::string_view text, sandbox::ParseResult (*parse)(std::string_view, sandbox::Params&)) {
  sandbox::Params params;
  const auto result = parse(text, params);
  check(result.ok == result.error.empty());
  if (!result.ok) return;
  for (std::size_t i = 0; i < params.size(); ++i) {
    check(!params[i].first.empty());
    for (std::size_t j = 0; j < i; ++j) check(params[i].first != params[j].first);
    check(sandbox::param(params, params[i].first) == params[i].second);
  }
  // What was read, written again, reads the same.
  sandbox::Params again;
  check(parse(encode(params), again).ok);
  check(again == params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, sandbox::parseForm);
  roundTrip(text, sandbox::parseQuery);
  return 0;
}
