#pragma once
// EXIF orientation (1 to 8): reading the tag, and mapping between the frame a
// picture is stored in and the upright frame it is shown in.

#include <QImage>
#include <QRect>
#include <QSize>
#include <cstddef>

namespace pictures {

// The orientation in an APP1 payload starting "Exif\0\0"; 1 when absent or invalid.
int ExifOrientation(const unsigned char* data, std::size_t size);

// Orientations 5 to 8 turn the picture a quarter, swapping width and height.
inline bool SwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
inline QSize UprightSize(QSize stored, int orientation)
{
    return SwapsAxes(orientation) ? stored.transposed() : stored;
}

// The rectangle of the stored frame that shows as upright (a rectangle of the
// upright frame of a picture stored at size stored).
QRect StoredRect(QSize stored, int orientation, const QRect& upright);

// Writes rows of a stored-frame region (width x height pixels, in order from
// the top) into dst, which is that region upright, so no turned copy is made.
class UprightWriter {
public:
    UprightWriter(QImage* dst, int orientation, int width, int height, int bytesPerPixel);
    // rows[i] is region row y + i, width pixels.
    void Put(int y, const unsigned char* const* rows, int count);
    // The same for columns x to x + length of those rows (a tile's).
    void Put(int x, int y, const unsigned char* const* rows, int count, int length);

private:
    qsizetype Offset(int x, int y) const;

    uchar* bits_;
    qsizetype bytesPerLine_;
    int orientation_;
    int width_;
    int height_;
    int bytesPerPixel_;
};

} // namespace pictures
