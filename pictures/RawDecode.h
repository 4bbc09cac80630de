#pragma once
// Camera RAW files through LibRaw: the largest embedded JPEG preview, turned
// by the RAW's orientation; without a usable one, the RAW itself at half size.

#include "pictures/PictureRequest.h"

#include <cstdint>

namespace pictures {

// Whether the TIFF-like file open on fd is a camera RAW rather than a plain
// TIFF: LibRaw takes it, or it carries a DNG version or the CR2 mark. Such a
// file is never for the TIFF reader, even when it is damaged.
bool IsRawTiff(int fd, std::uint64_t size);

// Decodes the RAW open on fd (size bytes long), upright. The preview goes
// through the JPEG decoder, so a Clip or a Scale decodes no more of it than
// is shown. An orientation tag outside 1 to 8 turns nothing.
PictureLoad DecodeRaw(int fd, std::uint64_t size, const PictureRequest& request);

// Whether LibRaw has looked at a file since the last call. A process it ran
// in may hold a heap it overran: a helper then decodes no other file.
// Apart from the decoder (RawRan.cpp), so that the helpers' program side
// links without LibRaw.
bool TakeRawDecoderRan();
// Said by the decoder as LibRaw opens a file.
void NoteRawDecoderRan();

} // namespace pictures
