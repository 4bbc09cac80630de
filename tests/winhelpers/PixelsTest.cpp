// Twips to the 16-bit pixels that the platform's window call takes.

#include "winhelpers/Module1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace {

struct PixelCase {
    const char* what;
    double twips;
    double twipsPerPixel;
    std::int16_t pixels;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PixelCase; without it a failing case would be printed as raw bytes.
void PrintTo(const PixelCase& c, std::ostream* os)
{
    *os << c.what;
}

class PixelsTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelsTest, QuotientIsRoundedHalfToEvenAndClampedToSixteenBits)
{
    EXPECT_EQ(Module1::ToPixel16(GetParam().twips, GetParam().twipsPerPixel), GetParam().pixels);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

const PixelCase kWhole[] = {
    {"nothing", 0, 15, 0},
    {"one pixel", 15, 15, 1},
    {"the viewer client width", 12435, 15, 829},
    {"a negative position", -1440, 15, -96},
    {"an inch at 144 dpi", 1440, 10, 144},
};

const PixelCase kBetween[] = {
    {"a third past one", 20, 15, 1},
    {"two thirds past one", 25, 15, 2},
    {"a third past minus one", -20, 15, -1},
    {"two thirds past minus one", -25, 15, -2},
    {"just past a half", 37.5001, 15, 3},
};

// Ties go to the even neighbour, so 22.5 / 15 = 1.5 and 37.5 / 15 = 2.5 both give 2. These
// quotients are exact in binary, so the ties are real ones.
const PixelCase kHalves[] = {
    {"0.5 to 0", 7.5, 15, 0},
    {"1.5 to 2", 22.5, 15, 2},
    {"2.5 to 2", 37.5, 15, 2},
    {"3.5 to 4", 52.5, 15, 4},
    {"-0.5 to 0", -7.5, 15, 0},
    {"-2.5 to -2", -37.5, 15, -2},
    {"-3.5 to -4", -52.5, 15, -4},
    {"2.5 at 120 dpi", 30, 12, 2},
};

// Rounding alone can leave the range: 32767.5 has 32768 as its even neighbour, one above the
// largest, yet 32767 must come out. NaN compares false with every bound, so its 0 is a case of its
// own.
const PixelCase kClamped[] = {
    {"the largest", 32767.0 * 15, 15, 32767},
    {"one past the largest", 32768.0 * 15, 15, 32767},
    {"a half past the largest", 32767.5 * 15, 15, 32767},
    {"far right", 1e12, 15, 32767},
    {"the smallest", -32768.0 * 15, 15, -32768},
    {"one below the smallest", -32769.0 * 15, 15, -32768},
    {"a half below the smallest", -32768.5 * 15, 15, -32768},
    {"far left", -1e12, 15, -32768},
    {"infinite", kInf, 15, 32767},
    {"minus infinite", -kInf, 15, -32768},
    {"not a number", std::numeric_limits<double>::quiet_NaN(), 15, 0},
};

INSTANTIATE_TEST_SUITE_P(winhelpersWhole, PixelsTest, ::testing::ValuesIn(kWhole));
INSTANTIATE_TEST_SUITE_P(winhelpersBetween, PixelsTest, ::testing::ValuesIn(kBetween));
INSTANTIATE_TEST_SUITE_P(winhelpersHalves, PixelsTest, ::testing::ValuesIn(kHalves));
INSTANTIATE_TEST_SUITE_P(winhelpersClamped, PixelsTest, ::testing::ValuesIn(kClamped));

} // namespace
