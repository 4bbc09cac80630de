#pragma once
// A progressive JPEG shown from its first scans: coarser pictures along the
// way, then the full one. EarlyPictures and DecodesInSteps are for callers of
// LoadPictureFile; the decoder itself is the loader's.

#include "pictures/PictureRequest.h"

#include <functional>
#include <string>

namespace pictures {

/// Where the pictures of a decode in steps go, on the decoding thread.
struct EarlyPictures {
    /// Asked between scans and rows; false abandons the decode.
    std::function<bool()> wanted;
    /// A picture from the scans read so far, of the same part and size as the full one.
    std::function<void(PictureLoad)> show;
};

/// Whether the JPEG open at fd is progressive. Reads by offset: fd's position stays.
bool IsProgressiveJpeg(int fd);

/// Whether LoadPictureFile with early set would decode path in steps: a
/// large progressive JPEG.
bool DecodesInSteps(const std::string& path);

/// Decodes as DecodeJpeg does, within the same limits and failing with the
/// same reasons, handing early a picture after the first scan and now and
/// then after later ones; a file that is refused shows nothing first. Holds
/// the process's budget for its coefficients and two pictures (the one on
/// show and the next) until it ends; where only one fits, the picture comes
/// in one go. The result is the full picture; a decode that early no longer
/// wants gives an empty load, one whose thread abandons it fails as
/// "abandoned".
PictureLoad DecodeJpegInSteps(int fd, const PictureRequest& request, const EarlyPictures& early);

} // namespace pictures
