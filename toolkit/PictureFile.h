#pragma once
// Reading a picture file into an upright image, refusing what is not a picture
// of the formats we read and what would not fit in memory, before decoding it.

#include <QImage>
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
    QSize box; ///< pixels; for Clip and Scale
};

struct PictureLoad {
    QImage image;       ///< upright; null when the load failed
    QSize ownSize;      ///< the upright picture's own size in pixels, whatever part image holds
    std::string error;  ///< why it cannot be shown, e.g. "not a picture this program reads"

    bool ok() const { return error.empty(); }
};

/// Loads path (bytes, as the filesystem names it). Never blocks on a FIFO or device.
PictureLoad LoadPictureFile(const std::string& path, const PictureRequest& request = {});

} // namespace toolkit
