#pragma once
// HEIF (HEIC) and AVIF through libheif: the primary image, turned by the
// file's own transforms.

#include "pictures/PictureRequest.h"

namespace pictures {

// Decodes the HEIF file open on fd, upright. A Clip is cut after decoding;
// a Scale gives the whole picture at its own size.
PictureLoad DecodeHeif(int fd, const PictureRequest& request);

} // namespace pictures
