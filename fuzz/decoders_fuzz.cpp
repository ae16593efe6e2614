// The service's replies that the plug-in decodes: the portfolio listing and the token endpoint's
// success and error bodies. Any exception other than the decoders' own is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/oauth.h"
#include "platform/json.h"
#include "service/api/portfolios.h"
#include "service/core/errors.h"
#include "tests/support/temp_folder.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Stored tokens go to a scratch domain, never to the user's preferences or keyring.
  static const testing_support::TempFolder home;  // removed when the run ends with exit()
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto json = platform::json::tryParse(bytes)) {
    try {
      const auto portfolios = PlinthmarkAPI::decodePortfolios(*json);
      if (portfolios.size() != json->at("portfolios").size()) std::abort();
      for (const auto& portfolio : portfolios) {
        if (PlinthmarkAPI::portfolioPickerTitle(portfolio).empty() && !portfolio.id.empty()) std::abort();
      }
    } catch (const platform::json::DecodingError&) {
    }
  }

  try {
    PlinthmarkOAuth::shared().storeTokenResponse(bytes);
  } catch (const platform::json::ParseError&) {
  } catch (const PlinthmarkAPIError&) {
  }

  if (PlinthmarkOAuth::tokenErrorMessage(bytes, 400).empty()) std::abort();
  return 0;
}
