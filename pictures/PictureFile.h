#pragma once
// Reading a picture file into an upright image, refusing what is not a picture
// of the formats we read and what would not fit in memory, before decoding it.

#include "pictures/PictureRequest.h"

#include <string>

namespace pictures {

struct EarlyPictures;

/// Loads path (bytes, as the filesystem names it; need not be UTF-8), read
/// afresh on every call.
///
/// Reads JPEG, PNG, GIF (first frame), BMP, WebP and TIFF, recognised by their
/// content whatever the file's name; applies the EXIF orientation of JPEG and
/// the orientation tag of TIFF. Only regular files are opened (never blocks on
/// a FIFO or device). A picture whose header claims more than 1 GiB at 4
/// bytes a pixel is refused as "too large to show" before decoding, and so is
/// one whose decoding would take more than that in all (a progressive JPEG
/// holds its whole picture while decoding, whatever part is asked for). A
/// truncated file shows what decodes.
///
/// On first use sets Qt's process-wide QImageReader::allocationLimit() to
/// 1024 MB, so that photographs beyond Qt's default 128 MB load.
///
/// An empty path is "no picture": the result has a null image, an empty
/// ownSize and an empty error (ok() is true; there is nothing to draw).
///
/// With early set, a large progressive JPEG is decoded in steps: early is
/// handed coarser pictures of its first scans before the full one returns.
///
/// Reentrant: may be called from several threads at once.
PictureLoad LoadPictureFile(const std::string& path, const PictureRequest& request = {},
                            const EarlyPictures* early = nullptr);

} // namespace pictures
