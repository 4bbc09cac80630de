#pragma once
// PNG row by row: a Clip stops after the last row it shows, a Scale reduces
// while it decodes, an interlaced picture can be shown from its first passes.
// 8-bit RGB and RGBA in rows in order are inflated and unfiltered here
// (PngRows.h), everything else through libspng (internal to sorvane_pictures).

#include "pictures/PictureRequest.h"

#include <cstdint>

namespace pictures {

struct EarlyPictures;

/// Decodes the PNG open on fd, size bytes long, read by offset and no further
/// than a picture of its header's size can need (plus room for metadata).
/// Gives Format_RGB32, or Format_ARGB32 where the file has alpha or tRNS, with
/// the pixels Qt's reader gives (no gamma applied). A file that is damaged or
/// cut short after its first rows shows what decodes, the rest transparent.
/// With early set, a large interlaced picture is handed coarse pictures of its
/// part after passes 1, 2, 3 and 5 (none sharper than the picture to come); a
/// decode that early no longer wants gives an empty load.
PictureLoad DecodePng(int fd, std::uint64_t size, const PictureRequest& request, const EarlyPictures* early);

} // namespace pictures
