#pragma once
// Camera RAW files through LibRaw: the largest embedded JPEG preview, turned
// by the RAW's orientation; without a usable one, the RAW itself at half size.

#include "pictures/PictureRequest.h"

namespace pictures {

// Whether the TIFF-like file open on fd is a camera RAW rather than a plain
// TIFF: LibRaw takes it, or it carries a DNG version or the CR2 mark. Such a
// file is never for the TIFF reader, even when it is damaged.
bool IsRawTiff(int fd);

// Decodes the RAW open on fd, upright. The preview goes through the JPEG
// decoder, so a Clip or a Scale decodes no more of it than is shown.
PictureLoad DecodeRaw(int fd, const PictureRequest& request);

} // namespace pictures
