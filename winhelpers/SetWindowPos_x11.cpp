// Qt's way to the same end, for X11 and whatever else Qt runs on.
//
// The stays-on-top hint is set on the existing QWindow: on xcb that sends the
// window manager the _NET_WM_STATE add or remove of _NET_WM_STATE_ABOVE for the
// same X window, which stays mapped. QWidget::setWindowFlag would hide, destroy
// and re-create the window instead, so it is not used.
//
// A window manager drops _NET_WM_STATE when a window is hidden; xcb writes it
// from the hint again before every showing, so the state survives OK and Menu
// without help from here. At the first showing after a change of the hint xcb
// also makes a new X window for the same QWindow.
#include "winhelpers/SetWindowPos.h"

#include <QApplication>
#include <QMargins>
#include <QRect>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace winhelpers {

namespace {

QWindow* WindowWithId(std::intptr_t id)
{
    for (QWindow* window : QGuiApplication::allWindows()) {
        // winId() would create a native window for one that has none yet.
        if (window->handle() && std::intptr_t(window->winId()) == id)
            return window;
    }
    // Once the hint has changed, xcb makes the window's X window anew at its
    // next showing, while QWidget::winId() keeps the id it had at first.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->internalWinId() && std::intptr_t(widget->internalWinId()) == id && widget->windowHandle())
            return widget->windowHandle();
    }
    return nullptr;
}

// The rectangle is the window's outer one. Qt places a window by its client
// area, so the frame is taken off; a size taken as the client's would grow
// the window by its frame at every call.
void PlaceOuter(QWindow& window, const QRect& outer)
{
    // A maximized or minimized window's rectangle is the state's, not its own.
    if (window.windowStates() != Qt::WindowNoState || outer == window.frameGeometry())
        return;
    QRect client = outer - window.frameMargins();
    client.setWidth(std::max(client.width(), 1));
    client.setHeight(std::max(client.height(), 1));
    window.setGeometry(client);
}

} // namespace

bool SetWindowPos(std::intptr_t id, std::intptr_t insertAfter, int x, int y, int cx, int cy, unsigned flags)
{
    QWindow* window = WindowWithId(id);
    if (!window || flags != 0)
        return false;
    PlaceOuter(*window, QRect(x, y, cx, cy));
    if (insertAfter == kInsertTopmost || insertAfter == kInsertNotTopmost)
        window->setFlag(Qt::WindowStaysOnTopHint, insertAfter == kInsertTopmost);
    return true;
}

} // namespace winhelpers
