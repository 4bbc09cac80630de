#include "pictures/AreaAverage.h"

#include <algorithm>
#include <cmath>

namespace pictures {

namespace {
constexpr int kShareBits = 12;

// A sum of shares of 1 << kShareBits each way, rounded back to a byte.
inline std::uint32_t Rounded(std::uint32_t sum)
{
    return std::min<std::uint32_t>(255, ((sum >> (2 * kShareBits - 1)) + 1) >> 1);
}

template <int B>
void AcrossRgbOf(const std::uint32_t* sums, const Columns& columns, QRgb* dst)
{
    const std::size_t dw = columns.start.size(), taps = std::size_t(columns.taps);
    const std::uint32_t* w = columns.weights.data();
    for (std::size_t j = 0; j < dw; ++j, w += taps) {
        const std::uint32_t* p = sums + std::size_t(columns.start[j]) * B;
        std::uint32_t r = 0, g = 0, b = 0;
        for (std::size_t k = 0; k < taps; ++k, p += B)
            r += p[0] * w[k], g += p[1] * w[k], b += p[2] * w[k];
        dst[j] = 0xFF000000u | Rounded(r) << 16 | Rounded(g) << 8 | Rounded(b);
    }
}
} // namespace

std::vector<Tap> TapsFor(int from, int to)
{
    std::vector<Tap> taps(static_cast<std::size_t>(from));
    const double step = double(to) / from;
    // Shares from rounded edges, so that each output pixel's add up to one.
    const auto at = [](double edge) { return std::uint32_t(std::lround(edge * (1 << kShareBits))); };
    for (int i = 0; i < from; ++i) {
        const double start = i * step, end = std::min((i + 1) * step, double(to));
        Tap& tap = taps[std::size_t(i)];
        tap.out = std::min(int(start), to - 1);
        const double edge = std::min(double(tap.out + 1), end);
        tap.first = at(edge) - at(start);
        tap.second = at(end) - at(edge);
    }
    return taps;
}

// In blocks of a fixed length that the compiler turns into vector code at
// -O2: apart (restrict) and sixteen bits by sixteen (a share is at most
// 1 << kShareBits), it needs no checks at run time.
void Gather(std::uint32_t* __restrict sums, const uchar* __restrict bytes, std::size_t count, std::uint32_t share)
{
    const auto s = std::uint16_t(share);
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock)
        for (std::size_t j = 0; j < kBlock; ++j)
            sums[i + j] += std::uint32_t(std::uint16_t(bytes[i + j]) * s);
    for (; i < count; ++i)
        sums[i] += bytes[i] * s;
}

Columns ColumnsFor(const std::vector<Tap>& across, int dw)
{
    const int sw = int(across.size());
    std::vector<int> first(std::size_t(dw), sw), last(std::size_t(dw), -1);
    const auto note = [&](int j, int x) {
        first[std::size_t(j)] = std::min(first[std::size_t(j)], x);
        last[std::size_t(j)] = std::max(last[std::size_t(j)], x);
    };
    for (int x = 0; x < sw; ++x) {
        const Tap& h = across[std::size_t(x)];
        note(h.out, x);
        if (h.second && h.out + 1 < dw)
            note(h.out + 1, x);
    }
    Columns c;
    for (int j = 0; j < dw; ++j)
        c.taps = std::max(c.taps, last[std::size_t(j)] - first[std::size_t(j)] + 1);
    c.start.resize(std::size_t(dw));
    c.weights.assign(std::size_t(dw) * std::size_t(c.taps), 0);
    for (int j = 0; j < dw; ++j)
        c.start[std::size_t(j)] = std::clamp(first[std::size_t(j)], 0, sw - c.taps);
    for (int x = 0; x < sw; ++x) {
        const Tap& h = across[std::size_t(x)];
        const auto put = [&](int j, std::uint32_t share) {
            c.weights[std::size_t(j) * std::size_t(c.taps) + std::size_t(x - c.start[std::size_t(j)])] += share;
        };
        put(h.out, h.first);
        if (h.second && h.out + 1 < dw)
            put(h.out + 1, h.second);
    }
    return c;
}

// The same products as adding each source pixel's shares where they fall,
// the zeros aside, with no branch on where a pixel falls. Each output
// pixel's shares add up to exactly one each way, so its sum stays within
// 255 << 24.
void Across(const std::uint32_t* sums, const Columns& columns, uchar* dst)
{
    const auto put = [](std::uint32_t sum) { return uchar(Rounded(sum)); };
    const std::size_t dw = columns.start.size(), taps = std::size_t(columns.taps);
    const std::uint32_t* w = columns.weights.data();
    for (std::size_t j = 0; j < dw; ++j, w += taps) {
        const std::uint32_t* p = sums + std::size_t(columns.start[j]) * 4;
        std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::size_t k = 0; k < taps; ++k, p += 4) {
            a0 += p[0] * w[k], a1 += p[1] * w[k], a2 += p[2] * w[k], a3 += p[3] * w[k];
        }
        uchar* q = dst + j * 4;
        q[0] = put(a0), q[1] = put(a1), q[2] = put(a2), q[3] = put(a3);
    }
}

void AcrossRgb(const std::uint32_t* sums, const Columns& columns, int bytes, QRgb* dst)
{
    if (bytes == 3)
        AcrossRgbOf<3>(sums, columns, dst);
    else
        AcrossRgbOf<4>(sums, columns, dst);
}

QSize CoveringSize(QSize own, QSize box)
{
    box = box.expandedTo(QSize(1, 1));
    const double scale = std::max(double(box.width()) / own.width(), double(box.height()) / own.height());
    if (scale >= 1)
        return own;
    // A hair under the exact product still rounds up to it.
    const auto side = [scale](int length) { return std::max(1, int(std::ceil(length * scale - 1e-6))); };
    return QSize(side(own.width()), side(own.height())).expandedTo(box.boundedTo(own));
}

} // namespace pictures
