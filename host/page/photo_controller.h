// The page's photos scope: the cards of the photos on the page (named on the command line, dropped
// on the page, or brought by a watch), their thumbnails, and the copies of dropped photos, held to
// what they may take in all. Other scopes move the cards; taking one off is asked of whoever holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/temp_folder.h"
#include "host/page/page_core.h"
#include "host/page/page_server.h"
#include "host/page/photo_card.h"
#include "host/session/page_options.h"

namespace host {

// A scope that holds photos of the page while it works on them: one it holds is not taken off, and
// it hears of one that is.
class PhotoHolder {
 public:
  virtual ~PhotoHolder() = default;
  virtual bool holdsLocked(std::uint64_t id) const = 0;
  virtual void removedLocked(std::uint64_t id) = 0;
};

class PhotoController {
 public:
  // Lists the photos the options name.
  PhotoController(PageCore& core, const UIOptions& options);
  PhotoController(const PhotoController&) = delete;
  PhotoController& operator=(const PhotoController&) = delete;

  // Before the routes serve: the scope that holds photos while it publishes them.
  void heldBy(PhotoHolder& holder) { holder_ = &holder; }
  void addRoutes(PageServer& server);

  // Photos named by another run of plinthmark ui join the page; gives how many.
  std::size_t addNamed(const std::vector<std::filesystem::path>& files);

  PhotoCard& addLocked(const std::filesystem::path& file, std::string name);
  // None when it is not on the page (any more).
  PhotoCard* findLocked(std::uint64_t id);
  const PhotoCard* findLocked(std::uint64_t id) const;
  // Takes the card off the page, with its thumbnail; gives the folder of a dropped photo's copy,
  // which the caller removes once the lock is let go.
  std::optional<std::filesystem::path> removeLocked(std::uint64_t id);

  nlohmann::json jsonLocked() const;

 private:
  void thumbnail(std::uint64_t id, web::Response& response);
  void upload(const web::Request& request, web::Response& response, const web::ContentReader& reader);
  void remove(std::uint64_t id, web::Response& response);
  // Renders a thumbnail, two at a time: the machine's cores are for publishing too.
  std::string renderThumbnailNow(const std::filesystem::path& file);

  PageCore& core_;
  const std::uint64_t maxDropped_;
  PhotoHolder* holder_ = nullptr;
  TempFolder uploads_;
  std::counting_semaphore<2> rendering_{2};
  // Guarded by core_.mutex:
  std::vector<PhotoCard> cards_;
  std::uint64_t nextPhoto_ = 1;
  std::uint64_t nextUpload_ = 1;
  std::uint64_t droppedBytes_ = 0;  // held by dropped photos and by uploads under way
  std::map<std::uint64_t, std::string> thumbnails_;
};

}  // namespace host
