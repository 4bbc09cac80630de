#pragma once
// The common TIFFs through libtiff on several threads (internal to
// sorvane_pictures): 8-bit grey, RGB and RGBA, chunky, in strips or tiles,
// of the codecs libtiff decodes a strip at a time. Everything else is left
// to Qt's reader.

#include "pictures/PictureRequest.h"

#include <cstdint>
#include <optional>

namespace pictures {

struct EarlyPictures;

/// Decodes the first picture of the TIFF open on fd, size bytes long, read by
/// offset and never past limit; nullopt when it is not of the kinds read here
/// (Qt's reader then decodes it, or says why not). The pixels are Qt's
/// reader's, in RGB32, ARGB32 or ARGB32_Premultiplied as its would be, turned
/// by the orientation tag. A Clip decodes only the strips or tiles under its
/// box; a Scale is reduced as the rows come, by area averaging, to the size
/// the whole picture takes in box (FittedSize; ARGB32_Premultiplied where the
/// picture has alpha).
/// Strips or tiles that do not decode are left transparent; a picture none
/// of whose part decodes fails as Qt's reader fails it. With early set, a
/// large Scale is handed a coarse picture from every few strips first, at
/// half the final picture's size.
std::optional<PictureLoad> DecodeTiff(int fd, std::uint64_t size, std::uint64_t limit,
                                      const PictureRequest& request, const EarlyPictures* early);

} // namespace pictures
