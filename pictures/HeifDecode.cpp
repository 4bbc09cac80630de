#include "pictures/HeifDecode.h"

#include "pictures/AreaAverage.h"
#include "pictures/DecodeBudget.h"
#include "pictures/HeifCodecs.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/PlaneConversion.h"

#include <QImage>
#include <QTransform>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>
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

// Workers for a thumbnail, within those the picture's decode holds room for.
constexpr int kThumbnailThreads = 3;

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

// Counted by libheif; never undone, since the decoders stay in use. Our
// threaded decoders go in here too, before a helper confines itself.
bool Initialised()
{
    static const bool initialised = [] {
        if (heif_init(nullptr).code != heif_error_Ok)
            return false;
        (void)RegisterHeifCodecs(); // libheif's own decode when refused
        return true;
    }();
    return initialised;
}

// Decodes handle upright in space and chroma, 8 bits deep, with the decoders asked for.
heif_error DecodeAs(const heif_image_handle* handle, heif_colorspace space, heif_chroma chroma,
                    HeifDecoders decoders, heif_image** decoded, bool untransformed = false)
{
    Owned<heif_decoding_options, heif_decoding_options_free> options{heif_decoding_options_alloc()};
    if (!options.p)
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, ""};
    options.p->convert_hdr_to_8bit = 1;
    options.p->ignore_transformations = untransformed;
    if (decoders == HeifDecoders::Libheifs && options.p->version >= 4) {
        // A decoder of another format than the item's is refused: HEVC's, then AV1's.
        options.p->decoder_id = kLibheifHevcId;
        heif_error error = heif_decode_image(handle, decoded, space, chroma, options.p);
        if (error.code == heif_error_Ok)
            return error;
        if (*decoded)
            heif_image_release(*decoded);
        *decoded = nullptr;
        options.p->decoder_id = kLibheifAv1Id;
    }
    return heif_decode_image(handle, decoded, space, chroma, options.p);
}

// Decodes handle upright as 8-bit RGB(A), libheif converting.
heif_error DecodeRgb(const heif_image_handle* handle, bool alpha, HeifDecoders decoders, heif_image** decoded,
                     bool untransformed = false)
{
    return DecodeAs(handle, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                    decoders, decoded, untransformed);
}

// region of an 8-bit interleaved RGB(A) image into a new picture; null when out of memory.
QImage ToPicture(const heif_image* decoded, bool alpha, const QRect& region)
{
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    QImage image = NewPicture(region.size(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return image;
    const int step = alpha ? 4 : 3;
    for (int y = 0; y < region.height(); ++y) {
        const uint8_t* p = pixels + std::size_t(region.top() + y) * std::size_t(stride) + std::size_t(region.left()) * step;
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < region.width(); ++x, p += step)
            row[x] = alpha ? qRgba(p[0], p[1], p[2], p[3]) : qRgb(p[0], p[1], p[2]);
    }
    return image;
}

// --- a thumbnail's turn ---------------------------------------------------------
// libheif turns each item by its own irot and imir; a thumbnail may lack the
// primary image's. They are read here from the file's meta box.

// One transform: a mirror (axis 0 exchanges top and bottom, 1 left and right)
// or anticlockwise quarter turns, in the order the item lists them.
struct Transform {
    bool mirror;
    int value;
    bool operator==(const Transform&) const = default;
};

struct Box {
    std::uint64_t start, body, end; // offsets: the box, its contents, past it
    char type[4];
};

std::uint64_t Big(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// The boxes within [from, to) of bytes.
std::vector<Box> Boxes(const std::vector<unsigned char>& bytes, std::uint64_t from, std::uint64_t to)
{
    std::vector<Box> out;
    while (from + 8 <= to && out.size() < 4096) {
        std::uint64_t size = Big(&bytes[from], 4);
        std::uint64_t body = from + 8;
        if (size == 1) {
            if (from + 16 > to)
                break;
            size = Big(&bytes[from + 8], 8);
            body = from + 16;
        } else if (size == 0) {
            size = to - from;
        }
        if (size < body - from || size > to - from)
            break;
        Box box{from, body, from + size, {}};
        std::memcpy(box.type, &bytes[from + 4], 4);
        out.push_back(box);
        from += size;
    }
    return out;
}

const Box* Find(const std::vector<Box>& boxes, const char* type)
{
    for (const Box& b : boxes)
        if (std::memcmp(b.type, type, 4) == 0)
            return &b;
    return nullptr;
}

// Each item's transforms, from the file's meta box; empty when unreadable.
std::map<std::uint32_t, std::vector<Transform>> ItemTransforms(const Reader& reader)
{
    std::map<std::uint32_t, std::vector<Transform>> out;
    // The meta box follows ftyp near the start; it is read whole, within reason.
    std::vector<unsigned char> head(std::size_t(std::min<std::int64_t>(reader.size, 4096)));
    if (head.empty() || ::pread(reader.fd, head.data(), head.size(), 0) != ssize_t(head.size()))
        return out;
    std::uint64_t metaAt = 0, metaSize = 0;
    for (std::uint64_t at = 0; at + 8 <= head.size();) {
        const std::uint64_t size = Big(&head[at], 4);
        if (std::memcmp(&head[at + 4], "meta", 4) == 0) {
            metaAt = at;
            metaSize = size;
            break;
        }
        if (size < 8)
            return out;
        at += size;
    }
    if (metaSize < 12 || metaSize > kMetadataBytes || std::int64_t(metaAt + metaSize) > reader.size)
        return out;
    std::vector<unsigned char> meta(metaSize);
    if (::pread(reader.fd, meta.data(), meta.size(), off_t(metaAt)) != ssize_t(meta.size()))
        return out;
    const std::vector<Box> inMeta = Boxes(meta, 12, meta.size()); // past meta's version and flags
    const Box* iprp = Find(inMeta, "iprp");
    if (!iprp)
        return out;
    const std::vector<Box> inIprp = Boxes(meta, iprp->body, iprp->end);
    const Box* ipco = Find(inIprp, "ipco");
    const Box* ipma = Find(inIprp, "ipma");
    if (!ipco || !ipma || ipma->end - ipma->body < 8)
        return out;
    const std::vector<Box> properties = Boxes(meta, ipco->body, ipco->end);

    const int version = meta[ipma->body];
    const bool wide = (meta[ipma->body + 3] & 1) != 0;
    std::uint64_t at = ipma->body + 4;
    const std::uint64_t entries = Big(&meta[at], 4);
    at += 4;
    const int idBytes = version < 1 ? 2 : 4, indexBytes = wide ? 2 : 1;
    for (std::uint64_t e = 0; e < entries; ++e) {
        if (at + std::uint64_t(idBytes) + 1 > ipma->end)
            break;
        const auto item = std::uint32_t(Big(&meta[at], idBytes));
        const int count = meta[at + std::uint64_t(idBytes)];
        at += std::uint64_t(idBytes) + 1;
        if (at + std::uint64_t(count) * std::uint64_t(indexBytes) > ipma->end)
            break;
        std::vector<Transform>& list = out[item];
        for (int a = 0; a < count; ++a, at += std::uint64_t(indexBytes)) {
            const std::uint64_t index = Big(&meta[at], indexBytes) & (wide ? 0x7FFF : 0x7F);
            if (index == 0 || index > properties.size())
                continue;
            const Box& p = properties[index - 1];
            if (p.end <= p.body)
                continue;
            if (std::memcmp(p.type, "irot", 4) == 0)
                list.push_back({false, meta[p.body] & 3});
            else if (std::memcmp(p.type, "imir", 4) == 0)
                list.push_back({true, meta[p.body] & 1});
        }
    }
    return out;
}

QImage Transformed(QImage image, const std::vector<Transform>& transforms)
{
    for (const Transform& t : transforms) {
        if (t.mirror)
            image = image.mirrored(t.value == 1, t.value == 0);
        else if (t.value)
            image = image.transformed(QTransform().rotate(-90.0 * t.value));
    }
    return image;
}

// The largest thumbnail item, when there is one; released by the caller.
heif_image_handle* LargestThumbnail(const heif_image_handle* primary, heif_item_id* id)
{
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0 || count > 16)
        return nullptr;
    heif_item_id ids[16];
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, count);
    heif_image_handle* best = nullptr;
    std::uint64_t bestArea = 0;
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* thumbnail = nullptr;
        if (heif_image_handle_get_thumbnail(primary, ids[i], &thumbnail).code != heif_error_Ok || !thumbnail)
            continue;
        const std::uint64_t area = std::uint64_t(std::max(0, heif_image_handle_get_ispe_width(thumbnail)))
            * std::uint64_t(std::max(0, heif_image_handle_get_ispe_height(thumbnail)));
        if (area > bestArea) {
            if (best)
                heif_image_handle_release(best);
            best = thumbnail;
            bestArea = area;
            *id = ids[i];
        } else {
            heif_image_handle_release(thumbnail);
        }
    }
    return best;
}

// The thumbnail as the final picture's first show, turned as the primary
// image is: the same part and size, the image the thumbnail's share of part.
// Nothing when it is not a smaller copy of the same upright picture.
void ShowThumbnail(heif_image_handle* thumbnail, const std::vector<Transform>* turn, QSize ownSize,
                   const QRect& part, HeifDecoders decoders, const EarlyPictures& early)
{
    const bool alpha = heif_image_handle_has_alpha_channel(thumbnail);
    heif_image* decoded = nullptr;
    const heif_error error = DecodeRgb(thumbnail, alpha, decoders, &decoded, turn != nullptr);
    if (error.code != heif_error_Ok) {
        if (decoded)
            heif_image_release(decoded);
        return;
    }
    const int decodedWidth = heif_image_get_width(decoded, heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(decoded, heif_channel_interleaved);
    QImage whole;
    if (decodedWidth > 0 && decodedHeight > 0)
        whole = ToPicture(decoded, alpha, QRect(0, 0, decodedWidth, decodedHeight));
    heif_image_release(decoded);
    if (turn && !whole.isNull())
        whole = Transformed(std::move(whole), *turn);
    const std::int64_t tw = whole.width(), th = whole.height();
    const std::int64_t w = ownSize.width(), h = ownSize.height();
    const bool smaller = tw > 0 && th > 0 && tw < w && th < h;
    const bool sameShape = std::abs(tw * h - th * w) <= 2 * std::max(w, h);
    if (!smaller || !sameShape || !early.wanted())
        return;
    const int left = int(part.left() * tw / w), top = int(part.top() * th / h);
    const int right = int(std::min<std::int64_t>(tw, ((part.right() + 1) * tw + w - 1) / w));
    const int bottom = int(std::min<std::int64_t>(th, ((part.bottom() + 1) * th + h - 1) / h));
    PictureLoad first;
    first.image = whole.copy(QRect(QPoint(left, top), QPoint(std::max(left + 1, right) - 1, std::max(top + 1, bottom) - 1)));
    if (first.image.isNull())
        return;
    first.ownSize = ownSize;
    first.part = part;
    early.show(std::move(first));
}

// --- the decoded picture into ours ----------------------------------------------

// The part of a decoded picture of size that request shows.
QRect PartShown(QSize size, const PictureRequest& request)
{
    QRect part(QPoint(0, 0), size);
    if (request.fit == PictureRequest::Fit::Clip)
        part.setSize(size.boundedTo(request.box));
    return part;
}

// No more than the header claimed (a crop may take some away), or the
// budget was checked against the wrong size.
bool AsClaimed(int width, int height, QSize coded)
{
    return width > 0 && height > 0
        && std::uint64_t(width) * std::uint64_t(height) <= std::uint64_t(coded.width()) * std::uint64_t(coded.height());
}

PictureLoad WithImage(QSize ownSize, QRect part, QImage image)
{
    PictureLoad out;
    if (image.isNull()) {
        out.error = message::kNoMemory;
        return out;
    }
    out.ownSize = ownSize;
    out.part = part;
    out.image = std::move(image);
    return out;
}

// Ours to convert while decoding when the picture is 8-bit colour without
// alpha; with the matrix of its nclx box when it has one (nullopt: the
// coded stream's), which must be one we have.
bool PlanesAreOurs(const heif_image_handle* handle, std::optional<YCbCrMatrix>* matrix)
{
    if (heif_image_handle_get_luma_bits_per_pixel(handle) != 8 || heif_image_handle_get_chroma_bits_per_pixel(handle) != 8)
        return false;
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx)
        return true;
    *matrix = MatrixFor(nclx->matrix_coefficients, nclx->full_range_flag != 0);
    heif_nclx_color_profile_free(nclx);
    return matrix->has_value();
}

// Decoded into RGB planes, by our decoders on their threads (libheif's
// conversion of what they cannot convert), turned by libheif, then made
// into the picture: only the part shown, or reduced to the box as its rows
// are made. nullopt when libheif hands something else.
// With topRows, libheif turns nothing and only that many rows are shown.
std::optional<PictureLoad> ThroughPlanes(const heif_image_handle* handle, std::optional<YCbCrMatrix> matrix,
                                         HeifDecoders decoders, int threads, const PictureRequest& request,
                                         QSize coded, int topRows, const Reader& reader)
{
    heif_image* decoded = nullptr;
    heif_error error;
    {
        const HeifThreadsOnThisThread workers(threads);
        const HeifRgbOnThisThread rgb(matrix, coded, topRows);
        error = DecodeAs(handle, heif_colorspace_RGB, heif_chroma_444, decoders, &decoded);
    }
    Owned<heif_image, heif_image_release> image{decoded};
    if (error.code != heif_error_Ok)
        return Failed(HeifMessage(error, reader));
    if (heif_image_get_colorspace(decoded) != heif_colorspace_RGB || heif_image_get_chroma_format(decoded) != heif_chroma_444)
        return std::nullopt;
    RgbPlanes planes;
    std::uint8_t** to[3] = {&planes.r, &planes.g, &planes.b};
    std::ptrdiff_t* strides[3] = {&planes.rStride, &planes.gStride, &planes.bStride};
    const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
    planes.width = heif_image_get_width(decoded, heif_channel_R);
    planes.height = heif_image_get_height(decoded, heif_channel_R);
    for (int c = 0; c < 3; ++c) {
        int stride = 0;
        // Only read; libheif hands no read-only planes it would let us write.
        *to[c] = const_cast<std::uint8_t*>(heif_image_get_plane_readonly(decoded, channels[c], &stride));
        *strides[c] = stride;
        if (!*to[c] || heif_image_get_bits_per_pixel_range(decoded, channels[c]) != 8
            || heif_image_get_width(decoded, channels[c]) != planes.width
            || heif_image_get_height(decoded, channels[c]) != planes.height)
            return std::nullopt;
    }
    if (!AsClaimed(planes.width, planes.height, coded))
        return Failed(message::kCannotDecode);

    const QSize ownSize(planes.width, planes.height);
    const QRect part = PartShown(ownSize, request);
    if (request.fit == PictureRequest::Fit::Scale) {
        const QSize covering = CoveringSize(ownSize, request.box);
        if (covering != ownSize)
            return WithImage(ownSize, part, InterleavedReduced(planes, covering, threads));
    }
    return WithImage(ownSize, part, InterleavedPart(planes, part, threads));
}

// Decoded and converted by libheif, then copied into the picture: only the part shown.
PictureLoad ThroughRgb(const heif_image_handle* handle, bool alpha, HeifDecoders decoders, int threads,
                       const PictureRequest& request, QSize coded, const Reader& reader)
{
    heif_image* decoded = nullptr;
    heif_error error;
    {
        const HeifThreadsOnThisThread workers(threads);
        error = DecodeRgb(handle, alpha, decoders, &decoded);
    }
    Owned<heif_image, heif_image_release> image{decoded};
    if (error.code != heif_error_Ok)
        return Failed(HeifMessage(error, reader));
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    if (!heif_image_get_plane_readonly(decoded, heif_channel_interleaved, nullptr) || !AsClaimed(width, height, coded))
        return Failed(message::kCannotDecode);
    const QSize ownSize(width, height);
    const QRect part = PartShown(ownSize, request);
    return WithImage(ownSize, part, ToPicture(decoded, alpha, part));
}

} // namespace

void PrepareHeif() { (void)Initialised(); }

PictureLoad DecodeHeif(int fd, std::uint64_t size, const PictureRequest& request, const EarlyPictures* early,
                       HeifDecoders decoders)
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

    Owned<heif_image_handle, heif_image_handle_release> thumbnail;
    heif_item_id thumbnailId = 0;
    if (early)
        thumbnail.p = LargestThumbnail(handle.p, &thumbnailId);
    std::uint64_t thumbnailBytes = 0;
    if (thumbnail.p) {
        const std::uint64_t tw = std::uint64_t(std::max(0, heif_image_handle_get_ispe_width(thumbnail.p)));
        const std::uint64_t th = std::uint64_t(std::max(0, heif_image_handle_get_ispe_height(thumbnail.p)));
        // Only a thumbnail smaller than the picture is worth showing first.
        if (tw * th < std::uint64_t(codedWidth) * std::uint64_t(codedHeight))
            thumbnailBytes = tw * th * (4 + kPlaneBytesPerPixel);
    }

    // The picture, libheif's planes, a thumbnail shown first, and the stacks
    // of the decoders' worker threads (a grid's tiles decode on as many).
    // A picture the budget barely holds is decoded as before: on one thread, nothing first.
    int threads = decoders == HeifDecoders::Threaded ? HeifDecodeThreads() : 1;
    const std::uint64_t pictureBytes = std::uint64_t(codedWidth) * std::uint64_t(codedHeight) * (4 + kPlaneBytesPerPixel);
    if (pictureBytes + thumbnailBytes + HeifThreadBytes(threads) > kMaxDecodeBytes) {
        threads = 1;
        thumbnailBytes = 0;
    }
    heif_context_set_max_decoding_threads(context.p, threads);
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(pictureBytes + thumbnailBytes + HeifThreadBytes(threads), reservation))
        return Failed(why);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.p);
    const QSize ownSize(heif_image_handle_get_width(handle.p), heif_image_handle_get_height(handle.p));
    const QSize codedSize(codedWidth, codedHeight);
    QRect part(QPoint(0, 0), ownSize);
    if (request.fit == PictureRequest::Fit::Clip)
        part.setSize(ownSize.boundedTo(request.box));
    if (thumbnailBytes && !ownSize.isEmpty()) {
        if (!early->wanted())
            return {};
        // Turned as libheif turns it, unless its transforms are not the primary's.
        const auto transforms = ItemTransforms(reader);
        heif_item_id primaryId = 0;
        (void)heif_context_get_primary_image_ID(context.p, &primaryId);
        const auto own = transforms.find(thumbnailId), primary = transforms.find(primaryId);
        const std::vector<Transform> none;
        const std::vector<Transform>& primaryTurn = primary == transforms.end() ? none : primary->second;
        const std::vector<Transform>& ownTurn = own == transforms.end() ? none : own->second;
        // A phone's thumbnail is a few rows of coding blocks, each of which
        // libde265 decodes beside the one above it: a few workers halve it.
        const HeifThreadsOnThisThread few(std::min(threads, kThumbnailThreads));
        ShowThumbnail(thumbnail.p, ownTurn == primaryTurn ? nullptr : &primaryTurn, ownSize, part, decoders, *early);
        if (!early->wanted())
            return {};
    }

    std::optional<YCbCrMatrix> matrix;
    if (!alpha && PlanesAreOurs(handle.p, &matrix)) {
        // A Clip of a picture its file neither turns nor crops needs only its top rows converted.
        int topRows = 0;
        if (request.fit == PictureRequest::Fit::Clip && ownSize == codedSize) {
            const auto transforms = ItemTransforms(reader);
            heif_item_id primaryId = 0;
            (void)heif_context_get_primary_image_ID(context.p, &primaryId);
            const auto primary = transforms.find(primaryId);
            if (primary != transforms.end() && primary->second.empty())
                topRows = part.height();
        }
        std::optional<PictureLoad> out =
            ThroughPlanes(handle.p, matrix, decoders, threads, request, codedSize, topRows, reader);
        if (out)
            return std::move(*out);
    }
    return ThroughRgb(handle.p, alpha, decoders, threads, request, codedSize, reader);
}

} // namespace pictures
