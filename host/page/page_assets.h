// The page's HTML, CSS and JavaScript (host/page/www/), compiled into the program.
#pragma once

#include <string_view>
#include <vector>

namespace host {

struct PageAsset {
  std::string_view path;  // "/" for index.html, else "/<file name>"
  std::string_view contentType;
  std::string_view bytes;
};

const std::vector<PageAsset>& pageAssets();
// The asset served at `path`; nullptr when there is none.
const PageAsset* findPageAsset(std::string_view path);

}  // namespace host
