#pragma once

#include "http/request.h"

#include <string>

// Group icon upload: image checks by content and the icon file naming.
namespace vx::stor {

enum class ImageFormat { None, Gif, Jpeg, Png };

enum class DecodeResult {
    Ok,          // a whole GIF, JPEG or PNG image within the limits
    Incompatible, // not one of the three formats, or damaged
    TooLarge,    // a valid header whose bounds reach beyond the limit
};

struct ImageInfo {
    ImageFormat format = ImageFormat::None;
    int right = 0;  // lower-right corner of the image bounds
    int bottom = 0;
};

// Largest accepted icon side, in pixels.
constexpr int kMaxIconSide = 128;

// Recognises the format by its content and decodes the image. Bounds are read
// from the header first: an image whose bounds reach beyond maxSide is reported
// as TooLarge without decoding its pixels, so memory stays bounded.
DecodeResult decodeImage(const std::string &data, ImageInfo &info, std::string &err,
                         int maxSide = kMaxIconSide);

// The extension for a stored icon: the client's one (from the last "." of the
// base name, in lower case) when it is .gif/.jpg/.jpeg/.png and agrees with the
// decoded format, otherwise the decoded format's usual one.
std::string iconExtension(const std::string &clientName, ImageFormat format);

// Largest accepted icon file, in bytes.
constexpr std::size_t kMaxIconBytes = 100000;

} // namespace vx::stor

namespace vx {

// POST /group/icon: stores a small GIF, JPEG or PNG under a random name in the
// static tree "/stor/" and answers its path.
void UploadGroupIcon(http::ResponseWriter &w, http::Request &r);

} // namespace vx
