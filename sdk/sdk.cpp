/*
 * Carries the SDK's out-of-line code: reading an Apple icon file into its PNG elements, action
 * equality, the default setting resolution, and the process-wide pointer to host services. The
 * remaining definitions are empty destructors and constructors that move their arguments into
 * members. The host-services pointer is one atomic shared by every caller of current() and
 * setCurrent(). It does not own the services it points to.
 */
#include "sdk/sdk.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::uint32_t readBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

constexpr char kPNGSignature[] = "\x89PNG\r\n\x1a\n";

// Because setCurrent stores with release and current loads with acquire, a thread that reads the
// pointer also sees what the host wrote to the services before installing them.
std::atomic<COHostServices*> currentHostServices{nullptr};

}  // namespace

std::shared_ptr<const COImage> COImage::fromIconFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An icon file is "icns", its total length, then elements of a type, a length and the data.
  if (bytes.size() < 8 || bytes.compare(0, 4, "icns") != 0 || readBigEndian32(bytes.data() + 4) != bytes.size()) {
    return nullptr;
  }
  auto image = std::make_shared<COImage>();
  std::size_t offset = 8;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 8) return nullptr;
    const std::uint32_t length = readBigEndian32(bytes.data() + offset + 4);
    // An element's length counts its own 8-byte header. Refusing a length below 8 also keeps
    // offset moving forward, and a length past the end of the file fails the whole file.
    if (length < 8 || length > bytes.size() - offset) return nullptr;
    std::string data = bytes.substr(offset + 8, length - 8);
    // Only PNG-encoded elements are drawn; the legacy bitmap types are skipped.
    if (data.size() >= 8 && std::memcmp(data.data(), kPNGSignature, 8) == 0) {
      // The type kept is the element's first four bytes; the data leaves out the header.
      image->representations_.push_back({bytes.substr(offset, 4), std::move(data)});
    }
    offset += length;
  }
  // A well-formed file with no PNG element still gives nullptr.
  if (image->representations_.empty()) return nullptr;
  return image;
}

COPluginAction::COPluginAction(std::string displayName) : displayName_(std::move(displayName)) {}
COPluginAction::~COPluginAction() = default;

bool COPluginAction::isEqualToPluginAction(const COPluginAction& other) const {
  if (this == &other) return true;
  // Two distinct actions whose identifiers are both empty are never equal.
  return !identifier_.empty() && identifier_ == other.identifier_;
}

COPluginTask::~COPluginTask() = default;

COFileHandlingPluginTask::COFileHandlingPluginTask(std::shared_ptr<const COPluginAction> action,
                                                   std::vector<std::string> files)
    : action_(std::move(action)), files_(std::move(files)) {}

COPluginActionPublishResult::COPluginActionPublishResult(std::string url, std::string message)
    : url_(std::move(url)), message_(std::move(message)) {}

COSettingsItem::~COSettingsItem() = default;

COSettingsListOption::COSettingsListOption(COValue value, std::string title, std::shared_ptr<const COImage> image)
    : value_(std::move(value)), title_(std::move(title)), image_(std::move(image)) {}

COFileHandling::~COFileHandling() = default;
COVariantProcessing::~COVariantProcessing() = default;
COActionSettings::~COActionSettings() = default;

std::optional<COValue> COActionSettings::resolvedValueForSetting(const std::string& identifier,
                                                                 const COPluginAction& /*action*/,
                                                                 const std::optional<COSettingsDictionary>& settings) {
  if (!settings) return std::nullopt;
  const auto it = settings->find(identifier);
  // A stored JSON null counts as no value, as a missing key does; the action is never consulted.
  if (it == settings->end() || it->second.is_null()) return std::nullopt;
  return it->second;
}
COPublishingPlugin::~COPublishingPlugin() = default;
COSettings::~COSettings() = default;
COPluginBase::COPluginBase() = default;
COPluginBase::~COPluginBase() = default;
COHostServices::~COHostServices() = default;

COHostServices* COHostServices::current() { return currentHostServices.load(std::memory_order_acquire); }
void COHostServices::setCurrent(COHostServices* services) {
  currentHostServices.store(services, std::memory_order_release);
}
