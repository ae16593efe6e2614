// What the command line asks of the page (`plinthmark ui`): the one thing the two faces hand each
// other, so it lives below both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/session/hot_folder.h"

namespace host {

// Photos dropped on the page are copied to a private temporary folder, often in memory (tmpfs):
// this much in all, unless the command line says otherwise. Some hundred photos from a camera.
inline constexpr std::uint64_t kDefaultMaxDropped = 4ull << 30;

struct UIOptions {
  std::vector<std::string> inputs;  // photos and folders of photos
  int jobs = 4;                     // photos published at a time
  bool openBrowser = true;
  std::chrono::seconds linger{60};                // how long to wait for the page to come back once it is closed
  std::uint64_t maxDropped = kDefaultMaxDropped;  // bytes of dropped photos kept at once
  // Folders whose arriving photos are published and shown on the page (none: no watch); jobs are
  // the page's.
  WatchRequest watch;
  // A watch of a day brings many thousand photos: the page keeps the cards of the newest only, so
  // that neither it nor the program grows with the day. The count goes on counting them all.
  std::size_t watchedCardsKept = 500;
  // How the page's photos are rendered, for this run only; none: the stored choices.
  std::optional<RawRendering> raw;
  std::optional<MetadataPolicy> metadata;
};

}  // namespace host
