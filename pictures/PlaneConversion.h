#pragma once
// A decoder's 8-bit planes turned into RGB on several threads (internal to
// sorvane_pictures): YCbCr into RGB planes with libheif's arithmetic
// (nearest chroma sample, its matrices and range scaling, in single
// precision in the same order), so its own pixels; and RGB planes into an RGB32 picture, only
// the part shown, or reduced by area averaging as its rows are made.

#include <QImage>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pictures {

struct YCbCrPlanes {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* cb = nullptr;
    const std::uint8_t* cr = nullptr;
    std::ptrdiff_t yStride = 0, cbStride = 0, crStride = 0;
    int width = 0, height = 0;  ///< of Y
    int shiftX = 0, shiftY = 0; ///< 1 where chroma has half as many samples that way
};

/// How one sample turns into RGB, in libheif's single-precision factors.
struct YCbCrMatrix {
    bool fullRange = true;
    float rCr = 0, gCb = 0, gCr = 0, bCb = 0;
};

/// The matrix for an nclx matrix_coefficients and range; nullopt for the
/// ones left to libheif (RGB, YCgCo, constant luminance, from primaries).
std::optional<YCbCrMatrix> MatrixFor(int matrixCoefficients, bool fullRange);

struct RgbPlanes {
    std::uint8_t* r = nullptr;
    std::uint8_t* g = nullptr;
    std::uint8_t* b = nullptr;
    std::ptrdiff_t rStride = 0, gStride = 0, bStride = 0;
    int width = 0, height = 0;
};

/// The top rows of in into out, of the same size.
void ConvertToRgb(const YCbCrPlanes& in, const YCbCrMatrix& matrix, const RgbPlanes& out, int rows, int threads);

/// part of planes as a picture at its own size; null when out of memory.
QImage InterleavedPart(const RgbPlanes& planes, const QRect& part, int threads);

/// The whole of planes reduced to size (no larger) by area averaging, as
/// the reduction of the whole RGB32 picture gives it; null when out of memory.
QImage InterleavedReduced(const RgbPlanes& planes, QSize size, int threads);

} // namespace pictures
