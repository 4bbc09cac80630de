#pragma once
// A baseline JPEG decoded in bands of rows, one decoder per thread (internal
// to sorvane_pictures). Each band is a JPEG of its own in memory: the file's
// tables, a frame of the band's height and the band's entropy-coded data, its
// restart markers numbered from 0; without restart markers, from where a walk
// of the data found its rows to start (JpegScan.h). Rows the
// upsampler needs beyond a band's edges are decoded with it and dropped, so
// the picture is the same as one decoder gives, pixel for pixel.

#include "pictures/JpegCommon.h"

#include <QImage>

#include <cstddef>
#include <cstdint>

#include <jpeglib.h>

namespace pictures {
struct EarlyPictures;
class FileMapping;
}

namespace pictures::jpeg {

// How the bands of one decode lie: from the frame alone, before any
// entropy-coded data is read.
struct BandPlan {
    int bands = 0;           // 0 when the frame does not decode in bands
    std::uint64_t bytes = 0; // what the band decoders hold beside the image
};

// The cores this process may run on, at most the threads a decode takes.
int BandCores();

// The bytes of the JPEG, from its start.
struct Source {
    const unsigned char* data = nullptr; // all of it in memory, or
    int fd = -1;                         // read by offset from start
    std::int64_t start = 0;
    std::uint64_t limit = 0; // bytes that may be read
    FileMapping* mapped = nullptr; // where data is mapped: given back once the walk holds the data
};

// A coarse picture handed to early before the bands decode: the whole picture
// (ownSize, upright) at an eighth, from each block's DC, which the walk of a
// file without restart markers reads anyway.
struct EarlyCoarse {
    const EarlyPictures* early = nullptr;
    QSize ownSize;
};

// After ChooseOutput: whether out's region of cinfo's frame can be decoded in
// bands, and in how many, one per core. walk: whether a file without restart
// markers may be walked for its bands, which holds the file's data twice more;
// keepDc: whether the walk also keeps each block's DC, for an EarlyCoarse.
BandPlan PlanBands(j_decompress_ptr cinfo, const Output& out, const Source& source, int cores, bool walk,
                   bool keepDc = false);

// Decodes out's region into image (of out's size and format) in plan's bands.
// False when the file's restart markers or its data turn out not to allow it or a band
// fails: image is then to be decoded in one go instead. With the budget for
// plan.bytes held. With coarse, a walked file's coarse picture comes first,
// handed on from this thread, where the budget has room for it at once.
bool DecodeInBands(j_decompress_ptr cinfo, const Output& out, const BandPlan& plan, const Source& source,
                   QImage* image, const EarlyCoarse* coarse = nullptr);

} // namespace pictures::jpeg
