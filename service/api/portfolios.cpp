/*
 * Turns the service's portfolio listing into PlinthmarkPortfolio values and titles each one for
 * the picker. listPortfolios sends a bearer GET inside withBearerRetry, reads the reply
 * synchronously and passes it to decodePortfolios, which decodes each element with
 * decodePortfolio.
 */
#include "service/api/portfolios.h"

#include "platform/http.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "service/api/bearer_retry.h"
#include "service/core/contract.h"
#include "service/core/transport.h"

namespace PlinthmarkAPI {

namespace {

// Only "id" must be a string; name, slug and confidential are read with the optional helpers.
PlinthmarkPortfolio decodePortfolio(const nlohmann::json& object) {
  platform::json::requireObject(object, "a portfolio");
  PlinthmarkPortfolio portfolio;
  portfolio.id = platform::json::requiredString(object, "id");
  portfolio.name = platform::json::optionalString(object, "name");
  portfolio.slug = platform::json::optionalString(object, "slug");
  portfolio.confidential = platform::json::optionalBool(object, "confidential");
  return portfolio;
}

}  // namespace

std::vector<PlinthmarkPortfolio> decodePortfolios(const nlohmann::json& envelope) {
  platform::json::requireObject(envelope, "the portfolio list");
  const auto& items = platform::json::requiredArray(envelope, "portfolios");
  std::vector<PlinthmarkPortfolio> portfolios;
  portfolios.reserve(items.size());
  for (const auto& item : items) portfolios.push_back(decodePortfolio(item));
  return portfolios;
}

std::vector<PlinthmarkPortfolio> listPortfolios() {
  // The request is rebuilt inside the lambda, so each attempt carries the token it was given.
  return withBearerRetry([](const std::string& token) {
    const auto request = apiRequest("GET", PlinthmarkContract::kPortfoliosPath, token);
    const auto [body, response] = syncData(platform::URLSession::shared(), request);
    return decodeReply(body, response, decodePortfolios);
  });
}

std::string portfolioPickerTitle(const PlinthmarkPortfolio& portfolio) {
  const std::string name = portfolio.name ? platform::unicode::trim(*portfolio.name) : std::string();
  const std::string slug = portfolio.slug ? platform::unicode::trim(*portfolio.slug) : std::string();
  std::string title;
  if (!name.empty()) {
    title = name;
    // Compared as the platform compares texts: an accent composed or decomposed is the same text.
    if (!slug.empty() &&
        platform::unicode::canonicalComposition(slug) != platform::unicode::canonicalComposition(name)) {
      // Example: name "Travel" and slug "travel" differ in case, so the title is "Travel —
      // travel"; a slug equal to the name adds nothing.
      title += " \u2014 " + slug;
    }
  } else if (!slug.empty()) {
    title = slug;
  } else {
    title = portfolio.id;  // shown as received: an identifier is never trimmed
  }
  // Only an explicit true adds the suffix; a missing flag counts as not confidential.
  if (portfolio.confidential == true) title += " (confidential)";
  return title;
}

}  // namespace PlinthmarkAPI
