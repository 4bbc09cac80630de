#include "pictures/PlaneConversion.h"

#include "pictures/AreaAverage.h"
#include "pictures/PictureMemory.h"
#include "pictures/RowBands.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace pictures {

namespace {

// The loops below keep their rows' sums on the heap.
constexpr std::size_t kThreadStack = std::size_t(256) << 10;
// Fewer rows than this a thread are not worth starting it for.
constexpr int kRowsPerThread = 64;

// libheif's rounding: half up, then clipped.
inline std::uint8_t Rounded(float v)
{
    return std::uint8_t(int(std::min(std::max(v + 0.5f, 0.0f), 255.0f)));
}

// Row y, computed as libheif computes it, so that the pixels are its own.
void ConvertRow(const YCbCrPlanes& p, const YCbCrMatrix& m, int y, const RgbPlanes& out)
{
    const std::uint8_t* ys = p.y + std::ptrdiff_t(y) * p.yStride;
    const std::uint8_t* cbs = p.cb + std::ptrdiff_t(y >> p.shiftY) * p.cbStride;
    const std::uint8_t* crs = p.cr + std::ptrdiff_t(y >> p.shiftY) * p.crStride;
    std::uint8_t* r = out.r + std::ptrdiff_t(y) * out.rStride;
    std::uint8_t* g = out.g + std::ptrdiff_t(y) * out.gStride;
    std::uint8_t* b = out.b + std::ptrdiff_t(y) * out.bStride;
    const int sx = p.shiftX;
    for (int x = 0; x < p.width; ++x) {
        float l = float(ys[x]);
        float u = float(cbs[x >> sx] - 128), v = float(crs[x >> sx] - 128);
        if (!m.fullRange) {
            l = (l - 16) * 1.1689f;
            u = u * 1.1429f;
            v = v * 1.1429f;
        }
        r[x] = Rounded(l + m.rCr * v);
        g[x] = Rounded(l + m.gCb * u + m.gCr * v);
        b[x] = Rounded(l + m.bCb * u);
    }
}

void InterleaveRow(const RgbPlanes& p, int y, int x0, int count, QRgb* out)
{
    const std::uint8_t* r = p.r + std::ptrdiff_t(y) * p.rStride + x0;
    const std::uint8_t* g = p.g + std::ptrdiff_t(y) * p.gStride + x0;
    const std::uint8_t* b = p.b + std::ptrdiff_t(y) * p.bStride + x0;
    for (int i = 0; i < count; ++i)
        out[i] = 0xff000000u | std::uint32_t(r[i]) << 16 | std::uint32_t(g[i]) << 8 | b[i];
}

int BandsFor(int rows, int threads) { return std::clamp(rows / kRowsPerThread, 1, std::max(1, threads)); }

} // namespace

std::optional<YCbCrMatrix> MatrixFor(int matrixCoefficients, bool fullRange)
{
    // Kr and Kb as libheif takes them from the matrix's number (H.273), and
    // its factors for one it has none for (unspecified, 2): BT.601's.
    YCbCrMatrix m;
    m.fullRange = fullRange;
    float kr, kb;
    switch (matrixCoefficients) {
    case 1: kr = 0.2126f; kb = 0.0722f; break;
    case 2:
        m.rCr = 1.402f;
        m.gCb = -0.344136f;
        m.gCr = -0.714136f;
        m.bCb = 1.772f;
        return m;
    case 4: kr = 0.30f; kb = 0.11f; break;
    case 5:
    case 6: kr = 0.299f; kb = 0.114f; break;
    case 7: kr = 0.212f; kb = 0.087f; break;
    case 9: kr = 0.2627f; kb = 0.0593f; break;
    default: return std::nullopt;
    }
    m.rCr = 2 * (-kr + 1);
    m.gCb = 2 * kb * (-kb + 1) / (kb + kr - 1);
    m.gCr = 2 * kr * (-kr + 1) / (kb + kr - 1);
    m.bCb = 2 * (-kb + 1);
    return m;
}

void ConvertToRgb(const YCbCrPlanes& in, const YCbCrMatrix& matrix, const RgbPlanes& out, int rows, int threads)
{
    rows = std::clamp(rows, 0, in.height);
    const int bands = BandsFor(rows, threads);
    auto work = [&](int band) {
        for (int y = rows * band / bands; y < rows * (band + 1) / bands; ++y)
            ConvertRow(in, matrix, y, out);
    };
    InBands(bands, kThreadStack, work);
}

QImage InterleavedPart(const RgbPlanes& planes, const QRect& part, int threads)
{
    QImage out = NewPicture(part.size(), QImage::Format_RGB32);
    if (out.isNull())
        return out;
    const int rows = part.height(), bands = BandsFor(rows, threads);
    auto work = [&](int band) {
        for (int y = rows * band / bands; y < rows * (band + 1) / bands; ++y)
            InterleaveRow(planes, part.top() + y, part.left(), part.width(), reinterpret_cast<QRgb*>(out.scanLine(y)));
    };
    InBands(bands, kThreadStack, work);
    return out;
}

QImage InterleavedReduced(const RgbPlanes& planes, QSize size, int threads)
{
    QImage out = NewPicture(size, QImage::Format_RGB32);
    if (out.isNull())
        return out;
    const int sw = planes.width, sh = planes.height, dw = size.width(), dh = size.height();
    const Columns columns = ColumnsFor(TapsFor(sw, dw), dw);
    const std::vector<Tap> down = TapsFor(sh, dh);
    const int bands = BandsFor(dh, threads);
    // Each band makes its own output rows from every source row with a share
    // in them; a row straddling two bands is gathered by both.
    auto work = [&](int band) {
        ReducedDown rows(down, std::size_t(sw) * 4, dh * band / bands, dh * (band + 1) / bands);
        const auto put = [&](int row, const std::uint32_t* sums) { Across(sums, columns, out.scanLine(row)); };
        std::vector<QRgb> line(static_cast<std::size_t>(sw));
        for (int y = rows.FirstRow(); rows.Reaches(y); ++y) {
            InterleaveRow(planes, y, 0, sw, line.data());
            rows.Add(y, reinterpret_cast<const uchar*>(line.data()), put);
        }
        rows.End(put);
    };
    InBands(bands, kThreadStack, work);
    return out;
}

} // namespace pictures
