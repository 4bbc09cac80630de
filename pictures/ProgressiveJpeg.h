#pragma once
// A progressive JPEG shown from its first scans: a coarse picture first, then
// the full one. EarlyPictures and DecodesInSteps are for callers of
// LoadPictureFile; the decoder itself is the loader's.

#include "pictures/PictureRequest.h"

#include <functional>
#include <string>

namespace pictures {

/// Where the pictures of a decode in steps go, on the decoding thread.
struct EarlyPictures {
    /// Asked between scans and rows; false abandons the decode.
    std::function<bool()> wanted;
    /// A picture from the scans read so far, of the same part and size as the
    /// full one; fitted (Scale), of the whole picture at any size, which the
    /// box stretches as it does the full one.
    std::function<void(PictureLoad)> show;
};

/// Whether the JPEG open at fd is progressive. Reads by offset: fd's position stays.
bool IsProgressiveJpeg(int fd);

/// Whether LoadPictureFile with early set would decode path in steps: a
/// large progressive JPEG.
bool DecodesInSteps(const std::string& path);

/// Decodes as DecodeJpeg does (the same picture, within the same limits and
/// failing with the same reasons), handing early one coarse picture first:
/// the file's own preview where one covers a Scale's box, else the DC of its
/// first scans, made on another thread while this one decodes the full
/// picture in one go, so that the full picture comes no later. A file that is
/// refused shows nothing first. The coarse picture holds the process's budget
/// beside the full decode's until it ends; where that budget is not there at
/// once, the picture comes alone. A decode that early no longer wants gives
/// an empty load, one whose thread abandons it fails as "abandoned".
PictureLoad DecodeJpegInSteps(int fd, const PictureRequest& request, const EarlyPictures& early);

} // namespace pictures
