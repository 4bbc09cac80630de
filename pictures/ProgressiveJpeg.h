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

/// Decodes as DecodeJpeg does, handing early a picture after the first scan
/// and now and then after later ones. The result is the full picture; an
/// abandoned decode gives an empty load.
PictureLoad DecodeJpegInSteps(int fd, const PictureRequest& request, const EarlyPictures& early);

} // namespace pictures
