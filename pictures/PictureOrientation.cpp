/*
 * Reads the orientation tag and turns stored pixels upright as they are written. Two mappings,
 * each the inverse of the other, carry this: StoredRect uses upright to stored to find which
 * stored region to decode, and UprightWriter uses stored to upright to place that region's rows.
 * The writer reduces the mapping to a start offset and two byte steps, so one copying loop serves
 * all eight orientations.
 */
#include "pictures/PictureOrientation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pictures {

int ExifOrientation(const unsigned char* data, std::size_t size)
{
    if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return 1;
    // Offsets inside the tag data count from the byte-order mark, not from the Exif prefix.
    const unsigned char* p = data + 6;
    const std::size_t n = size - 6;
    if (n < 8)
        return 1;
    bool little;
    if (p[0] == 'I' && p[1] == 'I')
        little = true;
    else if (p[0] == 'M' && p[1] == 'M')
        little = false;
    else
        return 1;
    auto u16 = [&](std::size_t o) -> std::uint32_t {
        return little ? p[o] | p[o + 1] << 8 : p[o] << 8 | p[o + 1];
    };
    auto u32 = [&](std::size_t o) -> std::uint32_t {
        return little ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2);
    };
    if (u16(2) != 42)
        return 1;
    const std::uint32_t ifd = u32(4);
    // Keeps the two count bytes inside the data; n is at least 8 here, so n - 2 cannot wrap.
    if (ifd < 8 || ifd > n - 2)
        return 1;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t(12) * i;
        // The count comes from the file, so a directory cut short ends the search here.
        if (entry + 12 > n)
            break;
        if (u16(entry) != 0x0112)
            continue;
        const std::uint32_t type = u16(entry + 2);
        // A 16-bit value fills the first two bytes of the four-byte field in either byte order;
        // other types give 0, hence 1.
        const std::uint32_t value = type == 3 ? u16(entry + 8) : type == 4 ? u32(entry + 8) : 0;
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

namespace {

// Where upright pixel (x, y) of a picture stored at sw x sh is stored.
QPoint StoredPoint(int orientation, int x, int y, int sw, int sh)
{
    // For 6 with a 4 x 3 stored picture, upright (0, 0) comes from stored (0, 2), the bottom-left
    // corner.
    switch (orientation) {
    case 2: return {sw - 1 - x, y};
    case 3: return {sw - 1 - x, sh - 1 - y};
    case 4: return {x, sh - 1 - y};
    case 5: return {y, x};
    case 6: return {y, sh - 1 - x};
    case 7: return {sw - 1 - y, sh - 1 - x};
    case 8: return {sw - 1 - y, x};
    default: return {x, y};
    }
}

// Where stored pixel (x, y) of a w x h region shows in the region upright.
QPoint UprightPoint(int orientation, int x, int y, int w, int h)
{
    // Only 6 and 8 differ in form from StoredPoint, as quarter turns are not their own inverse:
    // for 6 at 4 x 3, (0, 2) returns to (0, 0).
    switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
    }
}

template <int Bytes>
struct Pixel {
    unsigned char b[Bytes];
};

// Steps are in bytes and negative where the mapping runs backwards.
template <int Bytes>
void PutRows(uchar* bits, qsizetype origin, qsizetype xStep, qsizetype yStep, bool alongRows,
             const unsigned char* const* rows, int count, int width)
{
    using P = Pixel<Bytes>;
    if (alongRows) {
        // Each stored row stays a row (perhaps mirrored, perhaps moved).
        for (int i = 0; i < count; ++i) {
            uchar* d = bits + origin + i * yStep;
            if (xStep == Bytes) {
                std::memcpy(d, rows[i], std::size_t(width) * Bytes);
            } else {
                const P* s = reinterpret_cast<const P*>(rows[i]);
                for (int x = 0; x < width; ++x, d += xStep)
                    std::memcpy(d, s + x, Bytes);
            }
        }
        return;
    }
    // Each stored row becomes a column: walk across the rows first so each
    // upright row is written in one run, which keeps the cache warm.
    for (int x = 0; x < width; ++x) {
        uchar* d = bits + origin + x * xStep;
        for (int i = 0; i < count; ++i, d += yStep)
            std::memcpy(d, reinterpret_cast<const P*>(rows[i]) + x, Bytes);
    }
}

} // namespace

QRect StoredRect(QSize stored, int orientation, const QRect& upright)
{
    // QRect's right and bottom are inclusive, so both corners are real pixels, though a turn may
    // swap their order. For 6 stored at 4 x 3, upright (0, 0) to (1, 0) gives (0, 2) and (0, 1), a
    // region 1 wide and 2 high.
    const QPoint a = StoredPoint(orientation, upright.left(), upright.top(), stored.width(), stored.height());
    const QPoint b = StoredPoint(orientation, upright.right(), upright.bottom(), stored.width(), stored.height());
    // Not QRect::normalized(), which shifts an inverted rectangle by a pixel.
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

// Keeps a raw pointer into dst, which must already have the upright size and keep its memory while
// rows are put.
UprightWriter::UprightWriter(QImage* dst, int orientation, int width, int height, int bytesPerPixel)
    : bits_(dst->bits()), bytesPerLine_(dst->bytesPerLine()), orientation_(orientation),
      width_(width), height_(height), bytesPerPixel_(bytesPerPixel)
{
}

qsizetype UprightWriter::Offset(int x, int y) const
{
    const QPoint u = UprightPoint(orientation_, x, y, width_, height_);
    return u.y() * bytesPerLine_ + qsizetype(u.x()) * bytesPerPixel_;
}

void UprightWriter::Put(int y, const unsigned char* const* rows, int count)
{
    Put(0, y, rows, count, width_);
}

void UprightWriter::Put(int x, int y, const unsigned char* const* rows, int count, int length)
{
    const qsizetype origin = Offset(x, y);
    // Steps are plain arithmetic on the mapping, valid even past the edge.
    const qsizetype xStep = Offset(x + 1, y) - origin;
    // For 6 with four-byte pixels, xStep is one whole line down and yStep is -4.
    const qsizetype yStep = Offset(x, y + 1) - origin;
    const bool alongRows = !SwapsAxes(orientation_);
    if (bytesPerPixel_ == 4)
        PutRows<4>(bits_, origin, xStep, yStep, alongRows, rows, count, length);
    else
        PutRows<1>(bits_, origin, xStep, yStep, alongRows, rows, count, length);
}

} // namespace pictures
