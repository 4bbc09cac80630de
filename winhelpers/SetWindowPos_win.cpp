// The real call of user32. No Qt here: CI checks this file with mingw-w64.
#include "winhelpers/SetWindowPos.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace winhelpers {

// kInsertTopmost and kInsertNotTopmost are HWND_TOPMOST and HWND_NOTOPMOST as numbers.
bool SetWindowPos(std::intptr_t window, std::intptr_t insertAfter, int x, int y, int cx, int cy,
                  unsigned flags)
{
    return ::SetWindowPos(reinterpret_cast<HWND>(window), reinterpret_cast<HWND>(insertAfter), x, y, cx, cy,
                          UINT(flags)) != FALSE;
}

} // namespace winhelpers
