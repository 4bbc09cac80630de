#pragma once
// What a caller asks of a picture read, and what the read gives back; shared by
// the loader and each decoder.

#include <QImage>
#include <QRect>
#include <QSize>
#include <string>

namespace pictures {

/// What part of the picture the caller will show, so that no more is decoded.
struct PictureRequest {
    enum class Fit {
        Whole, ///< the whole picture at its own size
        Clip,  ///< own size from the top-left corner, cut to box (upright frame)
        Scale, ///< the whole picture, fitted in box: the pixels it is shown with there are enough
    };
    Fit fit = Fit::Whole;
    QSize box; ///< pixels; for Clip and Scale. A box with no area counts as 1 x 1.
    /// Read ahead, with nobody waiting: lean rather than quick. A JPEG
    /// without restart markers then decodes in one go, not in bands.
    bool ahead = false;
};

/// The outcome of LoadPictureFile.
///
/// On success image holds the region @c part of the upright picture (in
/// own-size pixels):
///  - Whole: part is the whole picture; image is at its own size.
///  - Clip: part is the top-left min(box, ownSize); image is exactly that
///    region at its own size, pixel for pixel what a full decode shows there.
///  - Scale: part is the whole picture; image is it at 1/1, or reduced
///    (each side rounded up), JPEG never below the size the whole picture
///    takes in box (FittedSize), other formats never below box in either
///    direction unless the picture itself is smaller: JPEG at the least M/8 (M from 1 to 7) by the
///    decoder's own scaling; opaque PNG of at most 8 bits a sample, not
///    interlaced, at FittedSize itself, each pixel the average of the area
///    it covers; other PNG at 1/k for the largest whole k that keeps it
///    so, each pixel the average of a k x k block (weighted by alpha), both
///    made while the rows come so that only the reduced picture is held; HEIF
///    and AVIF of 8-bit colour without alpha at the least size, proportions
///    kept, that covers box, each pixel the average of the area it covers,
///    made as the decoded planes become its rows; TIFF of 8-bit grey, RGB
///    and RGBA so too, but at FittedSize itself, made as its strips come. Stretch it over the box
///    smoothly. Through the scheduler's helpers it comes
///    reduced further, to the size the whole picture takes in box
///    (FittedSize).
/// To map a rectangle r in own-size pixels onto image, move it by
/// -part.topLeft() and scale it by image.width() / part.width() and
/// image.height() / part.height(). That is exact for Whole and Clip; for a
/// reduced Scale the exact factor is M/8 or 1/k, and the rounded-up last
/// column and row stand for less than a whole pixel.
struct PictureLoad {
    QImage image;       ///< upright; null when the load failed or the path is empty
    QSize ownSize;      ///< the upright picture's own size in pixels, whatever part image holds
    QRect part;         ///< the region of the upright picture that image holds, own-size pixels
    std::string error;  ///< why it cannot be shown, short and lower-case, e.g. "no such file"

    bool ok() const { return error.empty(); }
};

} // namespace pictures
