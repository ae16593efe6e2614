// The user's choices of how photos are rendered, with the names they are given on a command line, a
// page and in the preferences. Header only: choosing them loads no image library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// How a raw file becomes the photo that is published.
enum class RawRendering {
  preview,  // the camera's own full-size JPEG inside the file, when it is large enough
  develop,  // the sensor's data demosaiced with the camera's white balance
};

// Which of a photo's metadata the published JPEG carries.
enum class MetadataPolicy {
  authorship,  // who made it, its rights, caption, title, keywords and capture date; no place, no serials
  all,         // everything but the embedded thumbnail and the maker notes, the place included
  none,        // nothing
};

inline constexpr RawRendering kDefaultRawRendering = RawRendering::preview;
inline constexpr MetadataPolicy kDefaultMetadataPolicy = MetadataPolicy::authorship;

// Both choices, as a batch is rendered with them.
struct RenderChoices {
  RawRendering raw = kDefaultRawRendering;
  MetadataPolicy metadata = kDefaultMetadataPolicy;
  bool operator==(const RenderChoices&) const = default;
};

inline std::string_view nameOf(RawRendering raw) { return raw == RawRendering::develop ? "develop" : "preview"; }

inline std::string_view nameOf(MetadataPolicy policy) {
  switch (policy) {
    case MetadataPolicy::all:
      return "all";
    case MetadataPolicy::none:
      return "none";
    default:
      return "authorship";
  }
}

// Every name each choice takes, in the order help shows them.
inline std::vector<std::string> rawRenderingNames() {
  return {std::string(nameOf(RawRendering::preview)), std::string(nameOf(RawRendering::develop))};
}

inline std::vector<std::string> metadataPolicyNames() {
  return {std::string(nameOf(MetadataPolicy::authorship)), std::string(nameOf(MetadataPolicy::all)),
          std::string(nameOf(MetadataPolicy::none))};
}

inline std::optional<RawRendering> rawRenderingNamed(std::string_view name) {
  if (name == "preview") return RawRendering::preview;
  if (name == "develop") return RawRendering::develop;
  return std::nullopt;
}

inline std::optional<MetadataPolicy> metadataPolicyNamed(std::string_view name) {
  if (name == "authorship") return MetadataPolicy::authorship;
  if (name == "all") return MetadataPolicy::all;
  if (name == "none") return MetadataPolicy::none;
  return std::nullopt;
}

}  // namespace host
