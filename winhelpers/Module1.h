#pragma once
// Keeping a window above all other windows.

#include "toolkit/Form.h"

namespace Module1 {

/// Makes window topmost (onTop true) or ordinary again; never fails toward its caller.
void SetAlwaysOnTop(toolkit::Form& window, bool onTop);

} // namespace Module1
