#pragma once
// The rows of a PNG that is not interlaced, 8-bit RGB or RGBA, straight from
// its IDAT chunks: inflated by ISA-L on the calling thread and unfiltered on a
// second one while the next are inflated (internal to sorvane_pictures).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pictures::png {

/// A file read by offset through one buffer, never beyond end.
struct Source {
    int fd = -1;
    std::uint64_t end = 0; // min(file size, read limit)
    std::uint64_t at = 0;
    bool failed = false; // a read error, as against the end
    bool abandoned = false;
    std::vector<unsigned char> buffer;
    std::uint64_t bufferStart = 0;
    std::size_t bufferLength = 0;

    /// The bytes from at on as they lie in the buffer, filled first where at
    /// is outside it: their count, 0 at the end or on a read error (failed).
    std::size_t View(const unsigned char** data);
    /// length bytes from at on into dest, at moved past them; false when
    /// fewer could be had.
    bool Read(void* dest, std::size_t length);
};

struct RowsShape {
    int width = 0;
    int rows = 0;      ///< how many are wanted, from the top
    int channels = 3;  ///< 3 (RGB) or 4 (RGBA)
    int usedBytes = 0; ///< of each row, from its left: at most width * channels, a whole pixel's
};

/// What UnpackRows holds beside its caller's own: its rows, the inflater and
/// a thread's stack.
std::uint64_t UnpackBytes(const RowsShape& shape);

/// Hands row(y, pixels) rows 0 to shape.rows - 1 in order, unfiltered, their
/// first usedBytes as they are stored (RGB or RGBA). Reads the chunks from
/// source.at (just after the signature) on; row runs on a second thread for
/// a large picture. keepGoing is asked on the calling thread between pieces
/// of data. Returns how many rows were handed over: fewer than wanted when
/// the data ends, is damaged (a chunk's CRC, the zlib stream, a row's filter)
/// or keepGoing says no.
int UnpackRows(Source& source, const RowsShape& shape, const std::function<void(int, const unsigned char*)>& row,
               const std::function<bool()>& keepGoing);

} // namespace pictures::png
