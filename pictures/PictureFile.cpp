/*
 * Turns a path or an open descriptor into a picture or an error text. The first bytes settle the
 * format: JPEG, HEIF and RAW go straight to decoders of their own, while for the others the size
 * claimed in the header is checked first. PNG then has its own decoder too, and a TIFF is offered
 * to one that may decline it. GIF, BMP, WebP and declined TIFFs are read through Qt, against a
 * bounded device and a memory reservation taken before the pixels are decoded.
 */
#include "pictures/PictureFile.h"

#include "pictures/BoundedFileDevice.h"
#include "pictures/DecodeBudget.h"
#include "pictures/HeifDecode.h"
#include "pictures/PictureHeader.h"
#include "pictures/JpegDecode.h"
#include "pictures/PictureLimits.h"
#include "pictures/PngDecode.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/RawDecode.h"
#include "pictures/TiffDecode.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pictures {

using header::Claim;
using header::Format;
using header::HeaderClaim;
using header::ReadAt;
using header::Sniff;

namespace {

const char* QtFormatName(Format f)
{
    switch (f) {
    case Format::Png: return "png";
    case Format::Gif: return "gif";
    case Format::Bmp: return "bmp";
    case Format::Webp: return "webp";
    case Format::Tiff: return "tiff";
    default: return "";
    }
}

// Tables, row buffers and the like of any decoder.
constexpr std::uint64_t kDecoderBytes = std::uint64_t(4) << 20;

const char* ReaderMessage(QImageReader::ImageReaderError error)
{
    switch (error) {
    case QImageReader::DeviceError: return message::kCannotRead;
    case QImageReader::UnsupportedFormatError: return message::kNotPicture;
    default: return message::kCannotDecode;
    }
}

PictureLoad Failed(const char* why)
{
    PictureLoad out;
    out.error = why;
    return out;
}

// PNG, GIF, BMP, WebP and TIFF through Qt's readers, with the format forced
// so no other plugin is ever asked to look at the file.
PictureLoad DecodeWithQt(int fd, std::uint64_t fileSize, Format format, const Claim& claim,
                         const PictureRequest& request)
{
    // The tighter of two bounds wins: the one the header gave (for WebP, the file length stated in
    // RIFF) and the one worked out from the claimed size.
    const std::uint64_t limit =
        std::min(claim.readLimit, ReadLimit(claim.width, claim.height, claim.rawBytesPerPixel));
    BoundedFileDevice file(fd, fileSize, limit);
    QImageReader reader;
    reader.setDecideFormatFromContent(false);
    reader.setAutoDetectImageFormat(false);
    reader.setFormat(QtFormatName(format));
    reader.setDevice(&file);
    reader.setAutoTransform(true);

    // A second opinion on the size, from the plugin itself.
    const QSize size = reader.size();
    // Abandonment is asked about first, so that a load given up is not reported as a broken file.
    if (!size.isValid())
        return Failed(DecodeAbandoned() ? message::kAbandoned : ReaderMessage(reader.error()));
    const QImage::Format decoded = reader.imageFormat();
    const int depth = decoded == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(decoded).bitsPerPixel();
    // Counts at least 4 bytes a pixel, even for 8-bit images: 4000 x 3000 at depth 8 counts as
    // 48,000,000 bytes, at depth 64 as 96,000,000.
    const std::uint64_t imageBytes = std::uint64_t(size.width()) * std::uint64_t(size.height()) * std::uint64_t(std::max(4, depth / 8));
    // WebP's reader holds the whole file as well.
    const std::uint64_t held = format == Format::Webp ? std::uint64_t(file.size()) : 0;
    const std::uint64_t need = imageBytes + claim.workBytes + held + kDecoderBytes;
    if (need > kMaxDecodeBytes)
        return Failed(message::kTooLarge);
    // A local, so the reservation lasts until this function returns and must be made before read()
    // allocates the picture.
    const DecodeReservation reservation = ReserveDecode(need, DecodeWaitForThisThread());
    if (!reservation.held())
        return Failed(DecodeAbandoned() ? message::kAbandoned : message::kBudgetBusy);

    PictureLoad out;
    // Asked again after a successful read too: a picture finished after the load was given up is
    // dropped, so an error never comes with pixels.
    if (!reader.read(&out.image) || DecodeAbandoned()) {
        out.image = QImage();
        out.error = DecodeAbandoned() ? message::kAbandoned : ReaderMessage(reader.error());
        return out;
    }
    // Taken from the image, not from reader.size(), which does not count the rotation that
    // auto-transform applies.
    out.ownSize = out.image.size();
    out.part = QRect(QPoint(0, 0), out.ownSize);
    // Only Clip is handled here; other fits get the whole picture. A 3000 x 2000 picture with a
    // box of 800 x 5000 keeps its top left 800 x 2000.
    if (request.fit == PictureRequest::Fit::Clip) {
        // Qt's readers for these formats cannot decode a part: cut it after.
        out.part.setSize(out.ownSize.boundedTo(request.box));
        if (out.part.size() != out.ownSize)
            out.image = out.image.copy(out.part);
    }
    return out;
}

// Owns the descriptor and closes it on every way out. Not copyable, since a second copy would
// close the same number again.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

private:
    int fd_;
};

} // namespace

void PrepareDecoders()
{
    QImageReader::setAllocationLimit(int(kMaxDecodeBytes >> 20));
    // A picture of each kind written and read back in memory brings in its plugin.
    for (Format f : {Format::Png, Format::Gif, Format::Bmp, Format::Webp, Format::Tiff}) {
        QByteArray bytes;
        {
            // The inner scope ends the writing buffer before the same bytes are opened for
            // reading.
            QBuffer out(&bytes);
            out.open(QIODevice::WriteOnly);
            QImage tiny(2, 2, QImage::Format_RGB32);
            tiny.fill(Qt::gray);
            QImageWriter(&out, QtFormatName(f)).write(tiny);
        }
        QBuffer in(&bytes);
        in.open(QIODevice::ReadOnly);
        QImageReader reader(&in, QtFormatName(f));
        reader.setAutoTransform(true);
        (void)reader.read();
    }
    PrepareHeif();
}

PictureLoad LoadPictureFile(const std::string& path, const PictureRequest& request, const EarlyPictures* early)
{
    if (path.empty())
        return {};
    const OpenedPicture opened = OpenPictureFile(path);
    if (opened.fd < 0)
        return Failed(opened.error.c_str());
    // Made only once fd is known to be valid; LoadOpenPicture itself leaves the descriptor open.
    Descriptor guard(opened.fd);
    return LoadOpenPicture(opened.fd, opened.size, request, early);
}

PictureLoad LoadOpenPicture(int fd, std::uint64_t size, const PictureRequest& request, const EarlyPictures* early)
{
    // Qt's default of 128 MB refuses ordinary large photographs. Our own
    // check from the header comes first; this is the backstop. Qt keeps the
    // limit process-wide, so it is set once.
    static const bool limitSet = [] {
        QImageReader::setAllocationLimit(int(kMaxDecodeBytes >> 20));
        return true;
    }();
    (void)limitSet;

    PictureRequest fitted = request;
    // An empty or invalid box becomes at least 1 x 1, so no decoder is handed a zero or negative
    // side.
    fitted.box = fitted.box.expandedTo(QSize(1, 1));
    unsigned char head[64];
    const ssize_t n = ReadAt(fd, 0, head, sizeof head);
    if (n < 0)
        return Failed(message::kCannotRead);
    // A file shorter than the buffer gives a smaller n, and Sniff matches only within those bytes.
    Format format = Sniff(head, std::size_t(n));
    // Many RAWs are TIFF inside; none of them is for the TIFF reader.
    if (format == Format::Tiff && IsRawTiff(fd, size))
        format = Format::Raw;
    if (format == Format::None)
        return Failed(message::kNotPicture);
    // Decoding in steps serves only callers that take early pictures; without early, a progressive
    // JPEG goes to DecodeJpeg as well.
    if (format == Format::Jpeg)
        return early && IsProgressiveJpeg(fd) ? DecodeJpegInSteps(fd, fitted, *early) : DecodeJpeg(fd, fitted, early);
    if (format == Format::Heif)
        return DecodeHeif(fd, size, fitted, early);
    if (format == Format::Raw)
        return DecodeRaw(fd, size, fitted);

    const Claim claim = HeaderClaim(fd, format);
    if (claim.error)
        return Failed(claim.error);
    if (ClaimTooLarge(claim.width, claim.height))
        return Failed(message::kTooLarge);
    if (format == Format::Png)
        return DecodePng(fd, size, fitted, early);
    if (format == Format::Tiff) {
        const std::uint64_t limit =
            std::min(claim.readLimit, ReadLimit(claim.width, claim.height, claim.rawBytesPerPixel));
        // An empty result means the TIFF was declined, not that it failed: it falls through to Qt
        // with the same claim. A failed load comes back as a value and ends here.
        if (std::optional<PictureLoad> load = DecodeTiff(fd, size, limit, fitted, early))
            return std::move(*load);
    }
    return DecodeWithQt(fd, size, format, claim, fitted);
}

} // namespace pictures
