#pragma once
// JPEG straight through libjpeg-turbo: a Clip decodes only the rows and
// columns it shows, a Scale uses the decoder's DCT scaling.

#include "pictures/PictureRequest.h"

#include <cstddef>

namespace pictures {

struct EarlyPictures;

// Decodes the JPEG open on fd (read from its current offset), upright. With
// early, a Scale shows the file's own preview first where one covers the box.
PictureLoad DecodeJpeg(int fd, const PictureRequest& request, const EarlyPictures* early = nullptr);

// Decodes a JPEG held in memory (a RAW's preview), turned by orientation
// (1 to 8) instead of any EXIF orientation of its own.
PictureLoad DecodeJpegBytes(const unsigned char* data, std::size_t size, int orientation,
                            const PictureRequest& request);

} // namespace pictures
