#pragma once
// The area-averaged reduction's arithmetic, shared by the reduction of a
// whole picture and by decoders that reduce rows as they make them
// (internal to sorvane_pictures). Each pixel of the result is the mean of
// the source area it covers, byte by byte of four-byte pixels.

#include <QRgb>
#include <QSize>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pictures {

/// Where each source pixel of a line falls among the fewer pixels of the
/// reduced line: the one it starts in and its share there, and its share in
/// the next, in 1/4096 of an output pixel.
struct Tap {
    int out = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

/// The taps of a line of from pixels reduced to to pixels (to <= from).
std::vector<Tap> TapsFor(int from, int to);

/// sums += bytes * share, share at most 4096 (a tap's).
void Gather(std::uint32_t* __restrict sums, const uchar* __restrict bytes, std::size_t count, std::uint32_t share);

/// The taps of a line by output pixel: each takes taps source pixels from
/// its start on, the weights of those it does not cover none.
struct Columns {
    int taps = 1;
    std::vector<int> start;             // of each output pixel
    std::vector<std::uint32_t> weights; // taps to each output pixel
};

Columns ColumnsFor(const std::vector<Tap>& across, int dw);

/// One output row from the sums of its source rows (four bytes a pixel,
/// each weighted by its vertical share), reduced across into dst.
void Across(const std::uint32_t* sums, const Columns& columns, uchar* dst);

/// As Across, from the sums of pixels of bytes bytes (3 or 4) whose first
/// three are red, green and blue, into opaque ARGB32 (a fourth byte is
/// left out).
void AcrossRgb(const std::uint32_t* sums, const Columns& columns, int bytes, QRgb* dst);

/// The least a Scale is handed: the whole picture reduced with its
/// proportions, covering box both ways, each side rounded up; own when it
/// is no larger.
QSize CoveringSize(QSize own, QSize box);

} // namespace pictures
