#pragma once
// The coarse picture of a progressive JPEG's first scans, straight from their
// DC coefficients (internal to sorvane_pictures): one pixel per block, as a
// decode at an eighth gives it, without the whole picture's coefficients in
// memory that libjpeg holds for a progressive file.

#include <QImage>

#include <atomic>
#include <cstddef>

namespace pictures::jpeg {

/// The stored frame at an eighth (each side rounded up), RGB32 or
/// Grayscale8, from the DC scans in data (a JPEG's bytes up to the end of its
/// first scans). Null for what it does not read: other than 8-bit Huffman
/// progressive YCbCr or grey, or broken; stops, null, once stop is set.
QImage DcPicture(const unsigned char* data, std::size_t size, const std::atomic<bool>& stop);

} // namespace pictures::jpeg
