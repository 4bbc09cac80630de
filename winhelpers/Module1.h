#pragma once
// Keeping a window above all other windows.

#include "toolkit/Form.h"

#include <cstdint>

namespace Module1 {

/// Makes window topmost (onTop true) or ordinary again; never fails toward its caller.
/// The window is also put at its own outer position and size, as whole pixels.
void SetAlwaysOnTop(toolkit::Form& window, bool onTop);

/// twips / twipsPerPixel as a 16-bit pixel coordinate: rounded to the nearest,
/// an exact half to the even neighbour, clamped to -32768..32767; not a number gives 0.
std::int16_t ToPixel16(double twips, double twipsPerPixel);

} // namespace Module1
