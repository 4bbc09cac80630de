#include "pictures/HeifDecode.h"

#include "pictures/DecodeBudget.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"

#include <QImage>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include <libheif/heif.h>

namespace pictures {

namespace {

// The one place the budget is checked, from the header's size before
// anything is decoded: the shown picture at 4 bytes a pixel, as every format,
// plus libheif's planes (up to 16-bit 4:4:4 with alpha, 8 bytes a pixel),
// which it holds while converting them into the picture.
constexpr std::uint64_t kPlaneBytesPerPixel = 8;
const char* CheckBudget(std::uint64_t width, std::uint64_t height)
{
    if (ClaimTooLarge(width, height) || ClaimTooLarge(width, height, 4 + kPlaneBytesPerPixel))
        return message::kTooLarge;
    return nullptr;
}

// libheif reads through this, so it sees only the file that is open.
struct Reader {
    int fd;
    std::int64_t size;
    std::int64_t position = 0;
    bool failed = false;
};

std::int64_t GetPosition(void* user) { return static_cast<Reader*>(user)->position; }

int Read(void* data, size_t size, void* user)
{
    auto* r = static_cast<Reader*>(user);
    if (r->position < 0 || std::uint64_t(r->position) + size > std::uint64_t(r->size))
        return 1; // beyond what the picture can need
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(r->fd, static_cast<char*>(data) + done, size - done, off_t(r->position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r->failed = n < 0;
            return 1;
        }
        done += std::size_t(n);
    }
    r->position += std::int64_t(size);
    return 0;
}

int Seek(std::int64_t position, void* user)
{
    auto* r = static_cast<Reader*>(user);
    if (position < 0 || position > r->size)
        return 1;
    r->position = position;
    return 0;
}

heif_reader_grow_status WaitForFileSize(std::int64_t target, void* user)
{
    return target > static_cast<Reader*>(user)->size ? heif_reader_grow_status_size_beyond_eof
                                                      : heif_reader_grow_status_size_reached;
}

const heif_reader kReader = {1, GetPosition, Read, Seek, WaitForFileSize};

const char* HeifMessage(const heif_error& error, const Reader& reader)
{
    if (reader.failed)
        return message::kCannotRead;
    if (error.subcode == heif_suberror_Security_limit_exceeded)
        return message::kTooLarge;
    if (error.code == heif_error_Memory_allocation_error)
        return message::kNoMemory;
    return message::kCannotDecode;
}

PictureLoad Failed(const char* why)
{
    PictureLoad out;
    out.error = why;
    return out;
}

template <typename T, auto Free>
struct Owned {
    T* p = nullptr;
    ~Owned() { if (p) Free(p); }
};

// Counted by libheif; never undone, since the decoders stay in use.
bool Initialised()
{
    static const bool initialised = [] { return heif_init(nullptr).code == heif_error_Ok; }();
    return initialised;
}

} // namespace

void PrepareHeif() { (void)Initialised(); }

PictureLoad DecodeHeif(int fd, std::uint64_t size, const PictureRequest& request)
{
    if (!Initialised())
        return Failed(message::kCannotDecode);

    // Until the header states the size, no further than a picture within the budget can need.
    Reader reader{fd, std::int64_t(std::min(size, ReadLimit(kMaxDecodeBytes / 4, 1, 4)))};

    Owned<heif_context, heif_context_free> context{heif_context_alloc()};
    if (!context.p)
        return Failed(message::kNoMemory);
    heif_error error = heif_context_read_from_reader(context.p, &kReader, &reader, nullptr);
    if (error.code != heif_error_Ok)
        return Failed(HeifMessage(error, reader));
    Owned<heif_image_handle, heif_image_handle_release> handle;
    error = heif_context_get_primary_image_handle(context.p, &handle.p);
    if (error.code != heif_error_Ok)
        return Failed(HeifMessage(error, reader));

    // ispe is the coded size, before any turn; the turned size has the same area.
    const int codedWidth = heif_image_handle_get_ispe_width(handle.p);
    const int codedHeight = heif_image_handle_get_ispe_height(handle.p);
    if (codedWidth <= 0 || codedHeight <= 0)
        return Failed(message::kCannotDecode);
    if (const char* why = CheckBudget(std::uint64_t(codedWidth), std::uint64_t(codedHeight)))
        return Failed(why);
    reader.size = std::min(reader.size, std::int64_t(ReadLimit(std::uint64_t(codedWidth), std::uint64_t(codedHeight), 4)));
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(
            std::uint64_t(codedWidth) * std::uint64_t(codedHeight) * (4 + kPlaneBytesPerPixel), reservation))
        return Failed(why);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.p);
    Owned<heif_decoding_options, heif_decoding_options_free> options{heif_decoding_options_alloc()};
    if (!options.p)
        return Failed(message::kNoMemory);
    options.p->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    error = heif_decode_image(handle.p, &decoded, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.p);
    if (error.code != heif_error_Ok) {
        if (decoded)
            heif_image_release(decoded);
        return Failed(HeifMessage(error, reader));
    }
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    // No more than the header claimed (a crop may take some away), or the
    // budget was checked against the wrong size.
    const bool asClaimed =
        std::uint64_t(width) * std::uint64_t(height) <= std::uint64_t(codedWidth) * std::uint64_t(codedHeight);
    if (!pixels || width <= 0 || height <= 0 || !asClaimed) {
        heif_image_release(decoded);
        return Failed(message::kCannotDecode);
    }

    PictureLoad out;
    out.ownSize = QSize(width, height);
    out.part = QRect(QPoint(0, 0), out.ownSize);
    if (request.fit == PictureRequest::Fit::Clip)
        out.part.setSize(out.ownSize.boundedTo(request.box));
    // Straight from libheif's buffer into the picture, only the part shown.
    out.image = NewPicture(out.part.size(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (!out.image.isNull()) {
        const int step = alpha ? 4 : 3;
        for (int y = 0; y < out.part.height(); ++y) {
            const uint8_t* p = pixels + std::size_t(out.part.top() + y) * std::size_t(stride) + std::size_t(out.part.left()) * step;
            auto* row = reinterpret_cast<QRgb*>(out.image.scanLine(y));
            for (int x = 0; x < out.part.width(); ++x, p += step)
                row[x] = alpha ? qRgba(p[0], p[1], p[2], p[3]) : qRgb(p[0], p[1], p[2]);
        }
    }
    heif_image_release(decoded);
    if (out.image.isNull()) {
        out.ownSize = {};
        out.part = {};
        out.error = message::kNoMemory;
    }
    return out;
}

} // namespace pictures
