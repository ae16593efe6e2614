// The sandbox's own check of a request head, on heads as any client may send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/wire.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto result = sandbox::checkRequestHead(head);
  check(result.status == 0 || result.status == 400 || result.status == 501 || result.status == 505);
  check(result.error.empty() == (result.status == 0));
  if (result.status != 0) return 0;
  // A sound head is whole lines ending in CRLF, closed by a blank line, telling one length at most.
  check(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
  check(!(result.chunked && result.contentLength));
  check(head.find('\0') == std::string_view::npos);
  return 0;
}
