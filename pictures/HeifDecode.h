#pragma once
// HEIF (HEIC) and AVIF through libheif: the primary image, turned by the
// file's own transforms.

#include "pictures/PictureRequest.h"

#include <cstdint>

namespace pictures {

// Decodes the HEIF file open on fd (size bytes long), upright. A Clip is cut after decoding;
// a Scale gives the whole picture at its own size.
PictureLoad DecodeHeif(int fd, std::uint64_t size, const PictureRequest& request);

// Starts libheif and its decoders; once is enough, and any decode does it too.
void PrepareHeif();

} // namespace pictures
