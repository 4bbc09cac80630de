#pragma once
// Where a decoder's pictures are made: in this process's heap, or where a
// helper process can hand them on without a copy (internal to sorvane_pictures
// and its helpers).

#include <QImage>
#include <QSize>

namespace pictures {

/// Makes the memory of one picture; a null image when there is none.
using PictureMaker = QImage (*)(QSize size, QImage::Format format);

/// Process-wide; nullptr for the heap. Set once, before any decode.
void SetPictureMaker(PictureMaker maker);

/// A picture of size and format for a decoder to write into.
QImage NewPicture(QSize size, QImage::Format format);

} // namespace pictures
