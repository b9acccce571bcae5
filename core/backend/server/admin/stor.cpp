/*
 * Takes an uploaded group icon, checks it by content and stores it in the static tree under a
 * generated name. UploadGroupIcon limits the byte size first, then decodeImage picks the format
 * from the leading bytes, compares the bounds with the side limit and only then decodes the
 * pixels. For a GIF the bounds come from gifBounds, which walks the blocks itself. iconExtension
 * then turns the detected format into the file's extension, and the reply carries the path below
 * the static directory.
 */
#include "admin/stor.h"

#include "response.h"
#include "simple_uuid.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cstring>

namespace vx::stor {
namespace {

// The length is tested first, so memcmp never reads past short data.
bool startsWith(const std::string &d, const char *sig, size_t n)
{
    return d.size() >= n && std::memcmp(d.data(), sig, n) == 0;
}

// Low byte first: 0x80 0x02 gives 128 + 512 = 640. The casts keep bytes above 0x7f from turning
// negative where char is signed. The caller makes sure that at + 1 lies inside the data.
unsigned le16(const std::string &d, size_t at)
{
    return static_cast<unsigned char>(d[at]) | (static_cast<unsigned>(static_cast<unsigned char>(d[at + 1])) << 8);
}

// Bounds of a GIF: the first frame's lower-right corner and the logical screen,
// read from the block structure without decoding. False when the structure is broken.
bool gifBounds(const std::string &d, int &right, int &bottom, int &screenW, int &screenH)
{
    // The signature takes 6 bytes and the logical screen descriptor 7; the first block or the
    // global colour table starts at 13.
    if (d.size() < 13)
        return false;
    screenW = static_cast<int>(le16(d, 6));
    screenH = static_cast<int>(le16(d, 8));
    size_t p = 13;
    unsigned flags = static_cast<unsigned char>(d[10]);
    // The top bit says a global colour table follows. Its low three bits n stand for 2^(n+1)
    // entries of 3 bytes: n = 7 gives 3 << 8 = 768 bytes to skip.
    if (flags & 0x80)
        p += 3u << ((flags & 7) + 1);
    while (p < d.size()) {
        unsigned char block = static_cast<unsigned char>(d[p]);
        if (block == 0x21) { // extension: label, then sub-blocks up to an empty one
            p += 2;
            // Each sub-block is a length byte and that many data bytes, so a length of 4 moves p
            // by 5. A length that points past the end just ends the loop, and the function returns
            // false.
            while (p < d.size() && d[p] != 0)
                p += 1 + static_cast<unsigned char>(d[p]);
            ++p;
        } else if (block == 0x2c) {
            // The fields read below reach up to p + 8. When the data ends exactly there, d[p + 9]
            // is the string's terminating null, and the check at the end of this branch returns
            // false.
            if (p + 9 > d.size())
                return false;
            // Offset plus size, so a frame 100 wide placed at 60 reaches 160 and breaks a limit of
            // 128 although its own width would pass.
            right = static_cast<int>(le16(d, p + 1) + le16(d, p + 5));
            bottom = static_cast<int>(le16(d, p + 3) + le16(d, p + 7));
            unsigned local = static_cast<unsigned char>(d[p + 9]);
            p += 10;
            if (local & 0x80)
                p += 3u << ((local & 7) + 1);
            // The frame's data must be whole: code size, then sub-blocks up to an empty one.
            ++p;
            while (p < d.size() && d[p] != 0)
                p += 1 + static_cast<unsigned char>(d[p]);
            // The walk ends with the first frame. p is inside the data only if the empty sub-block
            // was found; a cut-off file has run past the end.
            return p < d.size();
        } else {
            // Other block types, the trailer included, mean that no frame came before them.
            return false;
        }
    }
    return false;
}

} // namespace

// Sets err for Incompatible but not for TooLarge, which keeps the format and bounds in info. Each
// Incompatible return leaves info.format at None.
DecodeResult decodeImage(const std::string &data, ImageInfo &info, std::string &err, int maxSide)
{
    info = ImageInfo{};
    const char *qtFormat = nullptr;
    if (startsWith(data, "\x89PNG\r\n\x1a\n", 8)) {
        info.format = ImageFormat::Png;
        qtFormat = "png";
    } else if (startsWith(data, "\xff\xd8\xff", 3)) {
        info.format = ImageFormat::Jpeg;
        qtFormat = "jpeg";
    } else if (startsWith(data, "GIF87a", 6) || startsWith(data, "GIF89a", 6)) {
        info.format = ImageFormat::Gif;
        qtFormat = "gif";
    } else {
        err = "image: unknown format";
        return DecodeResult::Incompatible;
    }

    // fromRawData does not copy: data must stay alive and unchanged while the reader is in use,
    // which holds within this call. The size must fit an int; UploadGroupIcon limits it
    // beforehand.
    QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<int>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, qtFormat);
    reader.setDecideFormatFromContent(false);

    // The header gives the bounds; nothing larger than the limit is decoded, so
    // a small file claiming a huge picture never allocates it.
    QSize size = reader.size();
    if (!size.isValid()) {
        err = std::string(qtFormat) + ": " + reader.errorString().toStdString();
        info.format = ImageFormat::None;
        return DecodeResult::Incompatible;
    }
    info.right = size.width();
    info.bottom = size.height();
    int screenW = size.width(), screenH = size.height();
    // For PNG and JPEG the screen equals the image size. For a GIF all four values are replaced,
    // so a small frame on a huge logical screen is still refused.
    if (info.format == ImageFormat::Gif && !gifBounds(data, info.right, info.bottom, screenW, screenH)) {
        err = "gif: broken block structure";
        info.format = ImageFormat::None;
        return DecodeResult::Incompatible;
    }
    // The limit itself is allowed: with maxSide 128 a side of 128 passes and 129 does not.
    if (info.right > maxSide || info.bottom > maxSide || screenW > maxSide || screenH > maxSide)
        return DecodeResult::TooLarge;

    QImage image;
    // A good header says nothing about the pixel data, so the image is decoded to find damage and
    // then discarded; the caller stores the uploaded bytes.
    if (!reader.read(&image) || image.isNull()) {
        err = std::string(qtFormat) + ": " + reader.errorString().toStdString();
        info.format = ImageFormat::None;
        return DecodeResult::Incompatible;
    }
    return DecodeResult::Ok;
}

// "a/Photo.JPEG" with a decoded Jpeg gives ".jpeg", while "photo.png" with the same content gives
// ".jpg".
std::string iconExtension(const std::string &clientName, ImageFormat format)
{
    std::string base = clientName;
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    // Without a dot the whole base name is taken; it matches no JPEG extension, so a Jpeg gets
    // ".jpg".
    std::string ext = lowerAscii(dot == std::string::npos ? base : base.substr(dot));
    switch (format) {
    case ImageFormat::Gif:
        return ".gif";
    case ImageFormat::Jpeg:
        return (ext == ".jpg" || ext == ".jpeg") ? ext : ".jpg";
    case ImageFormat::Png:
        return ".png";
    case ImageFormat::None:
        break;
    }
    // Reached only for None, which UploadGroupIcon has already refused as Incompatible.
    return ext;
}

} // namespace vx::stor

namespace vx {

void UploadGroupIcon(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    const http::FormFile *icon = r.file("icon");
    if (!icon) {
        log::printf("[UploadGroupIcon] No 'icon' in POST, error: %v", "http: no such file");
        res.Send(400, "Incorrect FORM request, no 'icon' field");
        return;
    }
    const std::string &data = icon->content;
    log::printf("[UploadGroupIcon] Uploaded icon: %s %d", log::clientText(icon->filename), data.size());
    // The limit is 100000 bytes, not 102400. An empty file gets the same answer.
    if (data.empty() || data.size() > stor::kMaxIconBytes) {
        res.Send(400, "Image size should not exceed 100K");
        return;
    }
    log::printf("[UploadGroupIcon] Mime header: %v",
                log::clientText("map[Content-Disposition:[form-data; name=\"" + icon->field + "\"; filename=\"" +
                                icon->filename + "\"] Content-Type:[" + icon->contentType + "]]"));

    stor::ImageInfo info;
    std::string derr;
    stor::DecodeResult dr = stor::decodeImage(data, info, derr);
    if (dr == stor::DecodeResult::Incompatible) {
        log::printf("[UploadGroupIcon] Incompatible image format: %v", derr);
        res.Send(400, "Incompatible image format");
        return;
    }
    if (dr == stor::DecodeResult::TooLarge || info.right > stor::kMaxIconSide || info.bottom > stor::kMaxIconSide) {
        log::line("[UploadGroupIcon] image resolution more then 128x128");
        res.Send(400, "image resolution more then 128x128");
        return;
    }

    std::string id, uerr;
    if (!simple_uuid(id, uerr)) {
        log::printf("[UploadGroupIcon] Can't generate UUID for image file: %v", uerr);
        res.Send(500, "Can't generate UUID for image file");
        return;
    }
    // The client's name adds at most the choice between .jpg and .jpeg, so uploads with equal
    // names do not overwrite each other.
    std::string iconPath = "/stor/group/icons/" + id + stor::iconExtension(icon->filename, info.format);
    std::string filePath = app::dataDir() + "/static" + iconPath;
    log::line("[UploadGroupIcon] Saving new uploaded image");

    std::string dir = filePath.substr(0, filePath.find_last_of('/'));
    if (Error e = files::mkdirAll(dir, 0777)) {
        log::printf("[UploadGroupIcon] Can't create path %s, error: %v", dir, e);
        res.Send(500, "Internal error in file system");
        return;
    }
    log::printf("[UploadGroupIcon] Creating icon file: %s", filePath);
    int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        log::printf("[UploadGroupIcon] Can't create %s, error: %v", filePath, std::string(std::strerror(errno)));
        res.Send(500, "Unable to create the file for writing. Check your write access privilege");
        return;
    }
    log::line("[UploadGroupIcon] Coping received data to the image file");
    if (!files::writeAll(fd, data)) {
        // errno is read before close, which may change it. Zero means that no system error was
        // recorded.
        std::string why = errno ? std::strerror(errno) : "short write";
        ::close(fd);
        log::printf("[UploadGroupIcon] Can't copy POST 'icon' data, error: %v", why);
        res.Send(500, "Can't copy image data. Probably, out of space on device");
        return;
    }
    size_t done = data.size();
    // Some file systems report a failed write only at close, so success is answered after it.
    if (::close(fd) != 0) {
        log::printf("[UploadGroupIcon] Can't copy POST 'icon' data, error: %v", std::string(std::strerror(errno)));
        res.Send(500, "Can't copy image data. Probably, out of space on device");
        return;
    }
    log::printf("[UploadGroupIcon] Bytes written to the icon file: %d", done);
    json::Json reply = json::Json::object();
    reply["path"] = iconPath;
    res.SendJSON(json::dump(reply));
}

} // namespace vx
