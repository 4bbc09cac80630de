#pragma once
// Photographs as phones and cameras write them, made at run time: HEIF and
// AVIF through heif-enc, with the orientation as HEIF transforms; a small DNG
// with an embedded JPEG preview, written byte by byte.

#include <QImage>

#include <string>

namespace testsupport {

enum class HeifKind { Heic, Avif };

/// image encoded by heif-enc (libheif-examples), through a PNG written in
/// workDir; empty when heif-enc fails (told on stderr). quality 0 is lossless.
std::string EncodeHeif(const QImage& image, HeifKind kind, const std::string& workDir, int quality = 90);

/// heif with irot and imir transforms on its primary image that show a
/// picture stored for EXIF orientation (1 to 8) upright; as is for 1.
std::string WithHeifOrientation(const std::string& heif, int orientation);

/// The parts of a DNG: a CFA RAW of 16-bit photosites from raw's grey
/// levels, an optional preview JPEG (its bytes as they stand) and the
/// orientation tag.
struct DngParts {
    QImage raw;          ///< stored frame; grey level times 257 per photosite
    std::string preview; ///< JPEG bytes; empty for none
    QSize previewSize;   ///< the preview's size, as its directory states it
    int orientation = 1;
};

std::string MakeDng(const DngParts& parts);

} // namespace testsupport
