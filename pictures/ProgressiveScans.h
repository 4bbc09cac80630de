#pragma once
// A progressive JPEG's scans decoded on several threads at once (internal to
// sorvane_pictures). Scans of other components or other coefficients run
// side by side; a scan that refines coefficients follows the scans before it
// row by row. The coefficients go straight into a libjpeg-turbo decoder of
// the frame's rows down to the region's end, which makes the pixels from
// them as it would from the whole file: the same picture as one decoder
// gives, pixel for pixel. Rows below the region are not decoded at all.

#include "pictures/JpegBands.h"
#include "pictures/JpegCommon.h"

#include <QImage>

#include <cstdint>
#include <functional>

#include <jpeglib.h>

namespace pictures::jpeg {

// After ChooseOutput on a progressive frame: what a decode of out's region
// by its scans holds beside the image and the frame's decoder; 0 when the
// frame is not one it decodes, which is then decoded in one go.
std::uint64_t ScansBytes(j_decompress_ptr cinfo, const Output& out, const Source& source);

// Decodes out's region into image (of out's size and format) on up to
// threads threads, with the budget for ScansBytes held. wanted is asked on
// this thread between rows; false stops the decode. False when the file's
// markers or data turn out not to be ones it decodes exactly as libjpeg-turbo
// does, or the decode was stopped: image is then to be decoded in one go.
bool DecodeScans(j_decompress_ptr cinfo, const Output& out, const Source& source, int threads,
                 const std::function<bool()>& wanted, QImage* image);

} // namespace pictures::jpeg
