#pragma once
// The coarse picture of a progressive JPEG's first scans, straight from their
// DC coefficients (internal to sorvane_pictures): one pixel per block, as a
// decode at an eighth gives it, without the whole picture's coefficients in
// memory that libjpeg holds for a progressive file.

#include <QImage>
#include <QRect>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pictures::jpeg {

/// The stored frame at an eighth (each side rounded up), RGB32 or
/// Grayscale8, from the DC scans in data (a JPEG's bytes up to the end of its
/// first scans). Null for what it does not read: other than 8-bit Huffman
/// progressive YCbCr or grey, or broken; stops, null, once stop is set.
QImage DcPicture(const unsigned char* data, std::size_t size, const std::atomic<bool>& stop);

/// One component's quantised DC coefficients, a block each, in rows.
struct DcPlane {
    const std::int16_t* dc = nullptr;
    int width = 0, height = 0; // in blocks
    int h = 1, v = 1;          // its sampling factors
    int quant = 1;             // its DC quantiser
};

/// The stored frame of width x height at an eighth, as DcPicture gives it,
/// from one plane (grey) or three (YCbCr, or RGB where rgb is set).
QImage EighthOfDc(const DcPlane* planes, int count, int width, int height, int maxH, int maxV, bool rgb);

/// The part (upright) of a stored frame that dc holds at an eighth, stretched
/// to size in format and turned upright by orientation, on a few threads.
/// Null when dc is not of format, or once stop is set.
QImage StretchEighth(const QImage& dc, QSize stored, int orientation, const QRect& part, QSize size,
                     QImage::Format format, const std::atomic<bool>& stop);

/// The whole of a stored frame at an eighth (dc, as EighthOfDc gives it)
/// turned upright by orientation, for a box to stretch: dc itself where it
/// is upright already. Null when dc is not of format, or once stop is set.
QImage UprightEighth(const QImage& dc, QSize stored, int orientation, QImage::Format format,
                     const std::atomic<bool>& stop);

} // namespace pictures::jpeg
