#pragma once
// The platform's call that places a window and sets its stacking: user32's
// on Windows, Qt's on every other platform. Free of Qt and of <windows.h>.

#include <cstdint>

namespace winhelpers {

/// Insert-after values: above every window that is not topmost, and back among them.
inline constexpr std::intptr_t kInsertTopmost = -1;
inline constexpr std::intptr_t kInsertNotTopmost = -2;

/// Places the native window `window` at the outer rectangle x, y, cx, cy (pixels,
/// frame included) and makes it topmost or not as insertAfter says.
/// On Windows this is ::SetWindowPos with these arguments, flags included.
/// Elsewhere flags must be 0, and a window that is not one of this program's,
/// or a platform that cannot place or raise windows, gives false or does less;
/// it never throws.
/// @return whether the platform took the request.
bool SetWindowPos(std::intptr_t window, std::intptr_t insertAfter, int x, int y, int cx, int cy,
                  unsigned flags);

} // namespace winhelpers
