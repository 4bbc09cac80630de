#pragma once
// The coarse picture of a progressive JPEG's first scans, straight from their
// DC coefficients (internal to sorvane_pictures): one pixel per block, as a
// decode at an eighth gives it, without the whole picture's coefficients in
// memory that libjpeg holds for a progressive file.

#include <QImage>

#include <QRect>
#include <QSize>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pictures::jpeg {

/// The stored frame at an eighth (each side rounded up), RGB32 or
/// Grayscale8, from the DC scans in data (a JPEG's bytes up to the end of its
/// first scans). Null for what it does not read: other than 8-bit Huffman
/// progressive YCbCr or grey, or broken; stops, null, once stop is set.
QImage DcPicture(const unsigned char* data, std::size_t size, const std::atomic<bool>& stop);

/// One component's DC coefficients, quantised, a row of blocks at a time.
struct DcPlane {
    const std::int16_t* dc;
    int width, height; ///< in blocks
    int h, v;          ///< its sampling
    int quant;         ///< the DC's step
};

/// The stored frame of width x height at an eighth, as DcPicture gives it,
/// from its components' DC: grey or YCbCr (with rgb, R, G and B).
QImage EighthPicture(const DcPlane* planes, int comps, int width, int height, int maxH, int maxV, bool rgb);

/// The picture of size that shows part of the frame stored, turned by
/// orientation, stretched from the frame's eighth. Null once stop is set.
QImage StretchEighth(const QImage& eighth, QSize stored, int orientation, QRect part, QSize size,
                     const std::atomic<bool>& stop);

} // namespace pictures::jpeg
