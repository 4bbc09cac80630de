#include "pictures/AreaAverage.h"

#include <algorithm>
#include <cmath>

namespace pictures {

namespace {
constexpr int kShareBits = 12;
}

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
// any optimisation.
void Gather(std::uint32_t* sums, const uchar* bytes, std::size_t count, std::uint32_t share)
{
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock)
        for (std::size_t j = 0; j < kBlock; ++j)
            sums[i + j] += bytes[i + j] * share;
    for (; i < count; ++i)
        sums[i] += bytes[i] * share;
}

void ReduceRow(const std::uint32_t* sums, int sw, const std::vector<Tap>& across, std::uint32_t* scratch,
               uchar* dst, int dw)
{
    // Each output pixel's shares add up to exactly one each way, so its sum
    // stays within 255 << 24. One pixel more: a share of none may land there.
    std::fill(scratch, scratch + std::size_t(dw) * 4 + 4, 0u);
    for (int x = 0; x < sw; ++x) {
        const Tap& h = across[std::size_t(x)];
        const std::uint32_t* p = &sums[std::size_t(x) * 4];
        std::uint32_t* q = &scratch[std::size_t(h.out) * 4];
        for (int c = 0; c < 4; ++c) {
            q[c] += p[c] * h.first;
            q[4 + c] += p[c] * h.second;
        }
    }
    for (std::size_t i = 0; i < std::size_t(dw) * 4; ++i)
        dst[i] = uchar(std::min<std::uint32_t>(255, ((scratch[i] >> (2 * kShareBits - 1)) + 1) >> 1));
}

} // namespace pictures
