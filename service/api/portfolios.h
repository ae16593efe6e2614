// The user's portfolios on the service, and how each one is titled in the destination picker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct PlinthmarkPortfolio {
  std::string id;  // sent as "portfolio_id" when publishing
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<bool> confidential;

  friend bool operator==(const PlinthmarkPortfolio&, const PlinthmarkPortfolio&) = default;
};

namespace PlinthmarkAPI {

// Decodes the listing's envelope {"portfolios": [...]}: the whole reply fails (DecodingError) when
// the key is missing or any portfolio does not fit; order and duplicates are kept as received.
std::vector<PlinthmarkPortfolio> decodePortfolios(const nlohmann::json& envelope);

// Asks the service for the user's portfolios, every time; blocks the calling thread.
std::vector<PlinthmarkPortfolio> listPortfolios();

// The portfolio's name, its slug after an em dash when that differs, else the slug, else the
// identifier; " (confidential)" appended for a confidential portfolio.
std::string portfolioPickerTitle(const PlinthmarkPortfolio& portfolio);

}  // namespace PlinthmarkAPI
