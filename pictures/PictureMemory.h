#pragma once
// Where a decoder's pictures are made: in this process's heap, or where a
// helper process can hand them on without a copy (internal to sorvane_pictures
// and its helpers).

#include <QImage>
#include <QSize>

namespace pictures {

/// When a picture's memory is made: all before the decoder writes it, or a
/// page at a time as it does, for rows written on another thread while
/// this one works (a page made at once is cheaper, but the wait comes first).
enum class Pages { Now, AsWritten };

/// Makes the memory of one picture; a null image when there is none.
using PictureMaker = QImage (*)(QSize size, QImage::Format format, Pages pages);

/// Process-wide; nullptr for the heap. Set once, before any decode.
void SetPictureMaker(PictureMaker maker);

/// A picture of size and format for a decoder to write into.
QImage NewPicture(QSize size, QImage::Format format, Pages pages = Pages::Now);

} // namespace pictures
