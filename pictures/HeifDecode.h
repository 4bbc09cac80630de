#pragma once
// HEIF (HEIC) and AVIF through libheif: the primary image, turned by the
// file's own transforms.

#include "pictures/PictureRequest.h"

#include <cstdint>

namespace pictures {

struct EarlyPictures;

/// Which decoders libheif runs: ours, threaded within a picture, or its own
/// (to compare against).
enum class HeifDecoders { Threaded, Libheifs };

// Decodes the HEIF file open on fd (size bytes long), upright. A Clip is cut after decoding;
// a Scale of 8-bit colour without alpha is reduced to the least size that
// covers the box as it is made, any other at its own size. With early, a file's
// thumbnail is shown first, when it has one; a decode early no longer wants
// gives an empty load.
PictureLoad DecodeHeif(int fd, std::uint64_t size, const PictureRequest& request,
                       const EarlyPictures* early = nullptr, HeifDecoders decoders = HeifDecoders::Threaded);

// Starts libheif and its decoders; once is enough, and any decode does it too.
void PrepareHeif();

} // namespace pictures
