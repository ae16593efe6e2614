/*
 * Keeps the page's list of photo cards, serves their thumbnails, takes dropped uploads and removes
 * cards, with all list state changed only under core_.mutex. Command-line photos are listed once
 * at construction, and photos from another run are added through addNamed. An upload reserves its
 * byte count against maxDropped_ under the lock, then writes and checks its copy outside it, and
 * returns the reservation through giveBack on any failure. Thumbnails are rendered outside the
 * lock, at most two at once, and cached per card id until the card is removed. Removal is refused
 * while the PhotoHolder set by heldBy still holds the card.
 */
#include "host/page/photo_controller.h"

#include <algorithm>
#include <fstream>

#include "common/scope_guard.h"
#include "host/core/visible.h"
#include "host/page/ui.h"
#include "host/render/render.h"
#include "platform/url.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

// Longest edge, in pixels, asked of renderThumbnail for every thumbnail.
constexpr int kThumbnailEdge = 480;

// A dropped file's name as the browser gives it, made safe to be one file name in our folder.
std::string safeFileName(const std::string& given) {
  // Keeps only what follows the last slash of either kind, so "C:\\photos\\a.jpg" and "x/../a.jpg"
  // both become "a.jpg".
  const auto slash = given.find_last_of("/\\");
  std::string name = given.substr(slash == std::string::npos ? 0 : slash + 1);
  // Control bytes (below 0x20, and DEL) are dropped. Bytes of 0x80 and up pass, because each is
  // compared as unsigned char.
  name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
             name.end());
  // The last 200 bytes are kept rather than the first, so that the extension survives.
  if (name.size() > 200) name = name.substr(name.size() - 200);
  // An empty result, ".", or ".." would not name a file inside the upload folder, so a fixed name
  // is used instead.
  if (name.empty() || name == "." || name == "..") name = "photo";
  return name;
}

// Binary units, rounded down. 12 GB prints "12 GB", 1.5 GB (1610612736 bytes) prints "1.5 GB", 500
// MB prints "500 MB", and anything under 1 KB prints "0 KB".
std::string sizeInWords(std::uint64_t bytes) {
  constexpr std::uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (bytes >= 10 * kGB) return std::to_string(bytes / kGB) + " GB";
  if (bytes >= kGB) {
    // Only reached below 10 GB, so bytes * 10 stays far below the 64-bit limit. For 1610612736
    // bytes, tenths is 15.
    const std::uint64_t tenths = bytes * 10 / kGB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
  }
  if (bytes >= kMB) return std::to_string(bytes / kMB) + " MB";
  return std::to_string(bytes / kKB) + " KB";
}

}  // namespace

PhotoController::PhotoController(PageCore& core, const UIOptions& options)
    : core_(core), maxDropped_(options.maxDropped) {
  std::lock_guard lock(core_.mutex);
  for (const auto& file : photosNamed(options.inputs)) addLocked(file, file.filename().string());
}

void PhotoController::addRoutes(PageServer& server) {
  auto& routes = server.server();
  // At most 18 digits, so std::stoull always fits the id in 64 bits and cannot throw out_of_range.
  routes.Get(R"(/api/photos/(\d{1,18})/thumbnail)", [this](const web::Request& request, web::Response& response) {
    thumbnail(std::stoull(request.matches[1]), response);
  });

  server.acceptLargeBodies("/api/photos");
  // Read no further than its announced length, which upload() holds against what dropped photos may
  // take before a byte of it is read.
  routes.Post("/api/photos",
              web::ReadingHandler([this](const web::Request& request, web::Response& response,
                                         const web::ContentReader& reader) { upload(request, response, reader); }),
              UINT64_MAX);

  routes.Delete(R"(/api/photos/(\d{1,18}))", [this](const web::Request& request, web::Response& response) {
    remove(std::stoull(request.matches[1]), response);
  });
}

std::size_t PhotoController::addNamed(const std::vector<fs::path>& files) {
  std::lock_guard lock(core_.mutex);
  // Each new card is published as a "photo" event. The count returned is every file given, because
  // none is refused here.
  for (const auto& file : files) core_.publishLocked("photo", cardJSON(addLocked(file, file.filename().string())));
  return files.size();
}

PhotoCard& PhotoController::addLocked(const fs::path& file, std::string name) {
  PhotoCard card;
  // Ids start at 1, rise by one and are never reused, so an id from a card that was removed finds
  // nothing.
  card.id = nextPhoto_++;
  card.file = file;
  // Shown as the terminal shows it: no control can reorder or hide what the name says.
  card.name = visible(name);
  // The reference returned is into cards_ and is only good until cards_ next changes, so callers
  // use it while still holding the lock.
  cards_.push_back(std::move(card));
  return cards_.back();
}

PhotoCard* PhotoController::findLocked(std::uint64_t id) {
  const auto found = std::find_if(cards_.begin(), cards_.end(), [&](const PhotoCard& card) { return card.id == id; });
  return found == cards_.end() ? nullptr : &*found;
}

const PhotoCard* PhotoController::findLocked(std::uint64_t id) const {
  // The non-const overload only searches, so casting away const here changes nothing.
  return const_cast<PhotoController*>(this)->findLocked(id);
}

std::optional<fs::path> PhotoController::removeLocked(std::uint64_t id) {
  const PhotoCard* card = findLocked(id);
  if (card == nullptr) return std::nullopt;
  std::optional<fs::path> folder = card->droppedFolder;
  // Named photos carry zero droppedBytes, so this only returns space that an upload reserved.
  droppedBytes_ -= card->droppedBytes;
  thumbnails_.erase(id);
  std::erase_if(cards_, [&](const PhotoCard& each) { return each.id == id; });
  core_.publishLocked("photo-removed", {{"id", id}});
  return folder;
}

json PhotoController::jsonLocked() const {
  json photos = json::array();
  for (const auto& card : cards_) photos.push_back(cardJSON(card));
  return photos;
}

std::string PhotoController::renderThumbnailNow(const fs::path& file) {
  // Blocks while two renders are already running. The guard releases the slot even when
  // renderThumbnail throws.
  rendering_.acquire();
  const common::ScopeGuard release([&] { rendering_.release(); });
  return renderThumbnail(file, kThumbnailEdge);
}

void PhotoController::thumbnail(std::uint64_t id, web::Response& response) {
  fs::path file;
  {
    std::lock_guard lock(core_.mutex);
    const PhotoCard* card = findLocked(id);
    // A card that is missing gets 404, whether it never existed or was removed.
    if (card == nullptr) return replyError(response, 404, "No such photo.");
    if (const auto cached = thumbnails_.find(id); cached != thumbnails_.end()) {
      return response.set_content(cached->second, "image/jpeg");
    }
    // The path is copied so that rendering can run without the lock.
    file = card->file;
  }
  std::string bytes;
  try {
    bytes = renderThumbnailNow(file);
  } catch (const RenderError& e) {
    return replyError(response, 422, e.what());
  }
  {
    std::lock_guard lock(core_.mutex);
    // The card may have been removed while it rendered. Caching only for a card still listed keeps
    // thumbnails_ from holding entries that removeLocked would never erase.
    if (findLocked(id) != nullptr) thumbnails_[id] = bytes;
  }
  response.set_content(std::move(bytes), "image/jpeg");
}

void PhotoController::upload(const web::Request& request, web::Response& response, const web::ContentReader& reader) {
  // Decoded once, here: the header is read as it was sent.
  const std::string name = safeFileName(platform::percentDecode(request.header("X-File-Name").value_or("")));
  const std::uint64_t length = request.contentLength.value_or(0);
  // A request with no announced length counts as empty.
  if (length == 0) return replyError(response, 400, name + " is empty.");

  std::uint64_t slot = 0;
  {
    std::lock_guard lock(core_.mutex);
    // Held from now on, so that uploads side by side cannot pass the limit together.
    // Compared with what is left rather than summed: a length near the largest number would wrap.
    if (droppedBytes_ > maxDropped_ || length > maxDropped_ - droppedBytes_) {
      // The body is left unread, so the connection is not kept for another request after this
      // reply.
      request.exchange->closeAfterResponse();
      return replyError(response, 413,
                        name + " was not added: photos dropped on the page may take " + sizeInWords(maxDropped_) +
                            " in all, and it would go past that. Remove some from the page first, or start plinthmark "
                            "ui with --max-dropped set higher.");
    }
    // Reserved before a byte is written. For example, with a 1 GB limit and 0.8 GB taken, a 0.3 GB
    // upload fails the check above because 0.3 > 1 − 0.8.
    droppedBytes_ += length;
    // Each upload gets its own numbered folder, so two drops with the same file name never
    // collide.
    slot = nextUpload_++;
  }
  const fs::path folder = uploads_.path() / std::to_string(slot);
  const fs::path file = folder / name;
  const auto giveBack = [&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::lock_guard lock(core_.mutex);
    droppedBytes_ -= length;
  };

  std::error_code error;
  // A folder that cannot be made shows up as the stream failing to open just below.
  fs::create_directory(folder, error);
  std::ofstream out(file, std::ios::binary);
  std::uint64_t received = 0;
  // The reader stops as soon as a write fails, because the callback returns the stream's state.
  const bool read = out && reader([&](const char* data, std::size_t size) {
                      received += size;
                      out.write(data, static_cast<std::streamsize>(size));
                      return static_cast<bool>(out);
                    });
  out.close();
  // The bytes received must match the announced length exactly. The "no room" message is chosen
  // whenever the stream failed.
  if (!read || !out || received != length) {
    giveBack();
    return replyError(response, 400,
                      !out ? name + " could not be kept: there is no room for it in " + uploads_.path().string() + "."
                           : name + " did not arrive whole.");
  }

  // Listed only once it shows as a photo; its thumbnail is the proof, and is kept. A drawing or a
  // document would render too, so it is asked first what the file is.
  const std::string notAPhoto = name + " was not added: it is not a photo this program can read.";
  if (!isReadablePhoto(file)) {
    giveBack();
    return replyError(response, 415, notAPhoto);
  }
  std::string thumbnail;
  try {
    thumbnail = renderThumbnailNow(file);
  } catch (const RenderError& e) {
    giveBack();
    return replyError(response, 415, notAPhoto + " " + e.what());
  }
  // The lock is taken again only to list the card, so the render above never holds up other
  // requests.
  std::lock_guard lock(core_.mutex);
  PhotoCard& card = addLocked(file, name);
  card.droppedFolder = folder;
  card.droppedBytes = length;
  thumbnails_[card.id] = std::move(thumbnail);
  core_.publishLocked("photo", cardJSON(card));
  replyJSON(response, cardJSON(card), 201);
}

void PhotoController::remove(std::uint64_t id, web::Response& response) {
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(core_.mutex);
    const PhotoCard* card = findLocked(id);
    if (card == nullptr) return replyError(response, 404, "That photo is not on the page any more.");
    // A card the holder is publishing is refused with 409, and nothing is removed.
    if (holder_ != nullptr && holder_->holdsLocked(id)) {
      return replyError(response, 409,
                        card->name + " is being published; press Stop, or wait until the batch is done.");
    }
    folder = removeLocked(id);
    // The holder hears of the removal under the same lock, so it never sees an id that is gone
    // from cards_.
    if (holder_ != nullptr) holder_->removedLocked(id);
  }
  // A dropped photo's copy goes with it; a photo named on the command line stays where it is.
  if (folder) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  }
  replyJSON(response, {{"removed", id}});
}

}  // namespace host
