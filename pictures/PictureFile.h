#pragma once
// Reading a picture file into an upright image, refusing what is not a picture
// of the formats we read and what would not fit in memory, before decoding it.

#include "pictures/PictureRequest.h"

#include <cstdint>
#include <string>

namespace pictures {

struct EarlyPictures;

/// Loads path (bytes, as the filesystem names it; need not be UTF-8), read
/// afresh on every call.
///
/// Reads JPEG, PNG, GIF (first frame), BMP, WebP, TIFF, HEIF/HEIC and AVIF
/// (the primary image) and camera RAWs (their largest JPEG preview, else the
/// RAW at half size), recognised by their content whatever the file's name;
/// applies the EXIF orientation of JPEG, the orientation tag of TIFF and RAW
/// and the transforms of HEIF. Only regular files are opened (never blocks on
/// a FIFO or device). A picture whose header claims more than 1 GiB at 4
/// bytes a pixel is refused as "too large to show" before decoding, and so is
/// one whose decoding would take more than that in all (a progressive JPEG
/// holds its whole picture while decoding, whatever part is asked for; Qt's
/// TIFF reader, for the kinds our own decoder leaves to it, holds a whole
/// strip beside the picture). A truncated file shows what
/// decodes.
///
/// No reader reads further into the file than a picture of the size its
/// header claims can need, plus room for metadata (16 MiB); a JPEG whose data
/// would go on beyond that fails as "longer than its picture could need". A
/// progressive JPEG whose scans would visit its blocks more than twelve times
/// over (or 2^27 block visits in all) is refused as "too much work to decode"
/// before it is decoded. Of a JPEG's APP1 segments only the first Exif one is
/// read, for the orientation; none is kept.
///
/// Every decode reserves what it will hold from one budget of 1 GiB for the
/// whole process (pictures/DecodeBudget.h) and gives it back at its end; when
/// the budget stays taken by other threads' decodes longer than this thread's
/// wait (1 s unless set), the load fails as "not enough memory beside the
/// pictures being decoded". A load on a thread whose abandon flag is set fails
/// as "abandoned" within a moment.
///
/// On first use sets Qt's process-wide QImageReader::allocationLimit() to
/// 1024 MB, so that photographs beyond Qt's default 128 MB load.
///
/// An empty path is "no picture": the result has a null image, an empty
/// ownSize and an empty error (ok() is true; there is nothing to draw).
///
/// With early set, early may be handed a first picture before the full one
/// returns, within the same limits and budget: the file's own preview (a
/// JPEG's MPF image or Exif thumbnail where it covers the box of a Scale, a
/// HEIF's thumbnail), a coarse picture of a large progressive JPEG from its
/// first scans, the first passes of a large interlaced PNG, a large fitted
/// TIFF from a few of its strips.
///
/// Reentrant: may be called from several threads at once.
PictureLoad LoadPictureFile(const std::string& path, const PictureRequest& request = {},
                            const EarlyPictures* early = nullptr);

/// A file opened as LoadPictureFile opens one: fd is the caller's to
/// close; -1 with error when it is not a file to decode.
struct OpenedPicture {
    int fd = -1;
    std::uint64_t size = 0;
    std::string error;
};
OpenedPicture OpenPictureFile(const std::string& path);

/// LoadPictureFile's decode of a regular file open on fd, size bytes long;
/// reads by offset and from fd's position only. Calls no file system.
PictureLoad LoadOpenPicture(int fd, std::uint64_t size, const PictureRequest& request,
                            const EarlyPictures* early = nullptr);

/// Loads now what the decoders would load on first use (Qt's image plugins,
/// libheif's decoders), for a process that may not open files later.
void PrepareDecoders();

/// The bytes a decode of the file open on fd would hold, from its header as
/// the loader's own bounded readers see it; 0 when it does not say (a JPEG,
/// HEIF, a RAW or no picture at all). Never runs a decoder.
std::uint64_t StatedDecodeBytes(int fd);

} // namespace pictures
