#pragma once
// JPEG straight through libjpeg-turbo: a Clip decodes only the rows and
// columns it shows, a Scale uses the decoder's DCT scaling.

#include "toolkit/PictureFile.h"

namespace toolkit::picture {

// Decodes the JPEG open on fd (read from its current offset), upright.
PictureLoad DecodeJpeg(int fd, const PictureRequest& request);

} // namespace toolkit::picture
