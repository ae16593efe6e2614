/*
 * Returns the compiled-in asset whose path matches exactly, found by a linear scan.
 */
#include "host/page/page_assets.h"

namespace host {

const PageAsset* findPageAsset(std::string_view path) {
  for (const auto& asset : pageAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace host
