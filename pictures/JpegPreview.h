#pragma once
// A smaller picture a JPEG carries of itself, shown before the full decode
// (internal to sorvane_pictures): the second image of its MPF index (the
// Multi-Picture Format cameras write), or an Exif thumbnail large enough.

#include "pictures/DecodeBudget.h"
#include "pictures/PictureRequest.h"

namespace pictures {

struct EarlyPictures;

namespace jpeg {

enum class Preview {
    None,     ///< nothing shown: no preview, or none that covers the box
    Shown,    ///< handed to early.show
    Unwanted, ///< early.wanted says to stop
};

/// For a Scale request of the JPEG open at fd (from its current offset, read
/// by offset): decodes the least preview that covers the box and hands it to
/// early.show as the full picture's part, turned as the full picture is.
/// held keeps the budget for the picture shown until the full one is done.
/// A preview that is broken, lies outside the file or is out of proportion is
/// passed over.
Preview ShowPreview(int fd, const PictureRequest& request, const EarlyPictures& early, DecodeReservation* held);

} // namespace jpeg
} // namespace pictures
