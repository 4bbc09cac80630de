#pragma once
// JPEG straight through libjpeg-turbo: a Clip decodes only the rows and
// columns it shows, a Scale uses the decoder's DCT scaling.

#include "pictures/PictureRequest.h"

namespace pictures {

// Decodes the JPEG open on fd (read from its current offset), upright.
PictureLoad DecodeJpeg(int fd, const PictureRequest& request);

} // namespace pictures
