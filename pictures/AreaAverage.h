#pragma once
// The area-averaged reduction's arithmetic, shared by the reduction of a
// whole picture and by decoders that reduce rows as they make them
// (internal to sorvane_pictures). Each pixel of the result is the mean of
// the source area it covers, byte by byte of four-byte pixels.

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

/// sums += bytes * share.
void Gather(std::uint32_t* sums, const uchar* bytes, std::size_t count, std::uint32_t share);

/// One output row from the sums of its source rows (sw pixels of four
/// bytes, each weighted by its vertical share): the columns reduced by
/// across into dw pixels at dst. scratch holds dw * 4 + 4 values.
void ReduceRow(const std::uint32_t* sums, int sw, const std::vector<Tap>& across, std::uint32_t* scratch,
               uchar* dst, int dw);

} // namespace pictures
