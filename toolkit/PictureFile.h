#pragma once
// Reading a picture file into an upright image, refusing what is not a picture
// of the formats we read and what would not fit in memory, before decoding it.

#include <QImage>
#include <QRect>
#include <QSize>
#include <string>

namespace toolkit {

/// What part of the picture the caller will show, so that no more is decoded.
struct PictureRequest {
    enum class Fit {
        Whole, ///< the whole picture at its own size
        Clip,  ///< own size from the top-left corner, cut to box (upright frame)
        Scale, ///< the whole picture, stretched over box: at least box's size is enough
    };
    Fit fit = Fit::Whole;
    QSize box; ///< pixels; for Clip and Scale. A box with no area counts as 1 x 1.
};

/// The outcome of LoadPictureFile.
///
/// On success image holds the region @c part of the upright picture (in
/// own-size pixels):
///  - Whole: part is the whole picture; image is at its own size.
///  - Clip: part is the top-left min(box, ownSize); image is exactly that
///    region at its own size, pixel for pixel what a full decode shows there.
///  - Scale: part is the whole picture; image is it at 1/1, or for JPEG at
///    1/2, 1/4 or 1/8 (each side rounded up), never below box in either
///    direction unless the picture itself is smaller. Stretch it over the box
///    smoothly.
/// To map a rectangle r in own-size pixels onto image, move it by
/// -part.topLeft() and scale it by image.width() / part.width() and
/// image.height() / part.height(). That is exact for Whole and Clip; for a
/// reduced Scale the exact factor is the power of two, and the rounded-up
/// last column and row stand for less than a whole pixel.
struct PictureLoad {
    QImage image;       ///< upright; null when the load failed or the path is empty
    QSize ownSize;      ///< the upright picture's own size in pixels, whatever part image holds
    QRect part;         ///< the region of the upright picture that image holds, own-size pixels
    std::string error;  ///< why it cannot be shown, short and lower-case, e.g. "no such file"

    bool ok() const { return error.empty(); }
};

/// Loads path (bytes, as the filesystem names it; need not be UTF-8), read
/// afresh on every call.
///
/// Reads JPEG, PNG, GIF (first frame), BMP, WebP and TIFF, recognised by their
/// content whatever the file's name; applies the EXIF orientation of JPEG and
/// the orientation tag of TIFF. Only regular files are opened (never blocks on
/// a FIFO or device). A picture whose header claims more than 1 GiB at 4
/// bytes a pixel is refused as "too large to show" before decoding, and so is
/// one whose decoding would take more than that in all (a progressive JPEG
/// holds its whole picture while decoding, whatever part is asked for). A
/// truncated file shows what decodes.
///
/// On first use sets Qt's process-wide QImageReader::allocationLimit() to
/// 1024 MB, so that photographs beyond Qt's default 128 MB load.
///
/// An empty path is "no picture": the result has a null image, an empty
/// ownSize and an empty error (ok() is true; there is nothing to draw).
///
/// Reentrant: may be called from several threads at once.
PictureLoad LoadPictureFile(const std::string& path, const PictureRequest& request = {});

} // namespace toolkit
