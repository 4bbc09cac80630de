#include "winhelpers/Module1.h"

#include "toolkit/Twips.h"
#include "winhelpers/SetWindowPos.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Module1 {

std::int16_t ToPixel16(double twips, double twipsPerPixel)
{
    using Limits = std::numeric_limits<std::int16_t>;
    const double quotient = twips / twipsPerPixel;
    if (std::isnan(quotient))
        return 0;
    // Clamped before rounding, so that the cast below is always defined;
    // the bounds are whole numbers, so the order does not change the result.
    const double clamped = std::clamp(quotient, double(Limits::min()), double(Limits::max()));
    // Halves to even whatever rounding mode someone left behind.
    const double below = std::floor(clamped);
    const double rest = clamped - below;
    double rounded = rest < 0.5 ? below : below + 1;
    if (rest == 0.5 && std::fmod(below, 2.0) == 0)
        rounded = below;
    return std::int16_t(rounded);
}

void SetAlwaysOnTop(toolkit::Form& window, bool onTop)
{
    using toolkit::Screen;
    // Each read when it is used: nothing is kept from an earlier call.
    const std::int32_t x = ToPixel16(window.Left(), Screen::TwipsPerPixelX());
    const std::int32_t y = ToPixel16(window.Top(), Screen::TwipsPerPixelY());
    const std::int32_t cx = ToPixel16(window.Width(), Screen::TwipsPerPixelX());
    const std::int32_t cy = ToPixel16(window.Height(), Screen::TwipsPerPixelY());
    const std::intptr_t insertAfter = onTop ? winhelpers::kInsertTopmost : winhelpers::kInsertNotTopmost;
    // A window that cannot be made topmost is no reason to stop the user.
    (void)winhelpers::SetWindowPos(window.hWnd(), insertAfter, x, y, cx, cy, 0);
}

} // namespace Module1
