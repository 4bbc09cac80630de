#pragma once
// Private to the layer: what a picture file's first bytes say it is, and
// what its header claims of its size, read without any decoder.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pictures::header {

enum class Format { None, Jpeg, Png, Gif, Bmp, Webp, Tiff, Heif, Raw };

/// The kind of file whose first n bytes are h, by its magic numbers alone.
Format Sniff(const unsigned char* h, std::size_t n);

/// Bytes at offset; fewer at the end of the file, -1 on a read error.
ssize_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);

struct Claim {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    const char* error = nullptr;
    std::uint64_t rawBytesPerPixel = 4; // as stored, at most: sets how far may be read
    std::uint64_t readLimit = ~std::uint64_t(0); // a stated end of the data, when the format has one
    std::uint64_t workBytes = 0;        // the decoder's own buffers beside the image
};

/// What the header of a file of that format claims, read before any of Qt's
/// decoders sees the file; for PNG, BMP, GIF, TIFF and WebP.
Claim HeaderClaim(int fd, Format format);

} // namespace pictures::header
