#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/render/camera/camera.h"

namespace camera {
namespace {

// LibRaw with what it knows of where the file's data lies, which it keeps to itself.
class Reader : public LibRaw {
 public:
  // Its own data error handler prints to standard error; ours is the result it returns.
  Reader() : LibRaw(LIBRAW_OPIONS_NO_DATAERR_CALLBACK) {}

  // Whether the data the header points at lies within the file.
  bool whole() {
    const INT64 size = libraw_internal_data.internal_data.input->size();
    const auto& unpacker = libraw_internal_data.unpacker_data;
    if (unpacker.data_offset <= 0 || unpacker.data_offset >= size) return false;
    if (unpacker.data_size > 0 && unpacker.data_offset + INT64{unpacker.data_size} > size) return false;
    const INT64 thumbnail = libraw_internal_data.internal_data.toffset;
    return thumbnail <= 0 || imgdata.thumbnail.tlength == 0 || thumbnail + INT64{imgdata.thumbnail.tlength} <= size;
  }

  std::string cameraName() const {
    std::string name = imgdata.idata.make;
    const std::string model = imgdata.idata.model;
    // Many makers repeat their name in the model's.
    if (name.empty() || model.rfind(name, 0) == 0) return model;
    return model.empty() ? name : name + " " + model;
  }
};

// LibRaw's rotations as the orientation values of TIFF and EXIF.
int orientationOf(int flip) {
  static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? kOrientation[flip] : 1;
}

struct ProcessedImage {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

}  // namespace

RawPicture readRaw(const std::string& path, int minimumPreview, bool quick) {
  RawPicture picture;
  auto reader = std::make_unique<Reader>();
  const int opened = reader->open_file(path.c_str());
  if (opened == LIBRAW_FILE_UNSUPPORTED) {
    picture.camera = reader->cameraName();
    // A file that names a camera is one of a camera the library does not know yet.
    picture.problem = picture.camera.empty() ? Problem::notRaw : Problem::unsupportedCamera;
    return picture;
  }
  if (opened != LIBRAW_SUCCESS) {
    picture.problem = opened == LIBRAW_IO_ERROR ? Problem::damaged : Problem::notRaw;
    return picture;
  }
  if (!reader->whole()) {
    picture.problem = Problem::damaged;
    return picture;
  }
  auto& data = reader->imgdata;
  const int sensorEdge = std::max<int>(data.sizes.width, data.sizes.height);
  const int wanted = std::min(minimumPreview, sensorEdge);
  if (minimumPreview > 0 && std::max<int>(data.thumbnail.twidth, data.thumbnail.theight) >= wanted &&
      reader->unpack_thumb() == LIBRAW_SUCCESS && data.thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG &&
      data.thumbnail.tlength > 2 && static_cast<unsigned char>(data.thumbnail.thumb[0]) == 0xFF &&
      static_cast<unsigned char>(data.thumbnail.thumb[1]) == 0xD8) {
    picture.jpeg.assign(data.thumbnail.thumb, data.thumbnail.tlength);
    picture.orientation = orientationOf(data.sizes.flip);
    return picture;
  }

  data.params.use_camera_wb = 1;
  data.params.output_color = 1;  // sRGB
  data.params.output_bps = 16;
  data.params.gamm[0] = 1 / 2.4;
  data.params.gamm[1] = 12.92;
  data.params.half_size = quick ? 1 : 0;
  if (reader->unpack() != LIBRAW_SUCCESS || reader->error_count() > 0 || reader->dcraw_process() != LIBRAW_SUCCESS) {
    picture.problem = Problem::damaged;
    return picture;
  }
  int error = 0;
  std::unique_ptr<libraw_processed_image_t, ProcessedImage> image(reader->dcraw_make_mem_image(&error));
  if (!image || error != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 ||
      image->bits != 16) {
    picture.problem = Problem::damaged;
    return picture;
  }
  picture.width = image->width;
  picture.height = image->height;
  picture.pixels.resize(std::size_t{image->width} * image->height * 3);
  std::memcpy(picture.pixels.data(), image->data, picture.pixels.size() * sizeof(std::uint16_t));
  return picture;
}

RawFile checkRaw(const std::string& path) {
  auto reader = std::make_unique<Reader>();
  if (reader->open_file(path.c_str()) != LIBRAW_SUCCESS) return RawFile::notRaw;
  return reader->whole() ? RawFile::whole : RawFile::cutShort;
}

}  // namespace camera
