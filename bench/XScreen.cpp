/*
 * Drives and observes an X display through Xlib: it finds windows by title, asks for their
 * placement, fakes input and reads pixels back. Open comes first and yields an object only when
 * both the connection and the XTest extension are there; the other methods share that connection
 * until the destructor closes it. Window lookup relies on the client list a window manager keeps
 * on the root window. Positions and pixels use root coordinates, so ClientOrigin's result can be
 * offset and passed to Pixel or Click.
 */
#include "bench/XScreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

struct XScreen::Impl {
    Display* display = nullptr;
    Window root = 0;
};

// Windows come and go while the benchmark looks at them (a program starting
// or ending): a request about one that is gone fails that request, and the
// caller sees the failure, instead of Xlib ending the process.
static int IgnoreGoneWindows(Display*, XErrorEvent* error)
{
    // BadMatch also covers reading an image from a window that isn't viewable or from an area
    // outside the screen. Xlib ignores the return value; returning at all is what keeps the
    // process alive.
    if (error->error_code == BadWindow || error->error_code == BadDrawable || error->error_code == BadMatch)
        return 0;
    std::fprintf(stderr, "X error %d (request %d)\n", error->error_code, error->request_code);
    return 0;
}

std::unique_ptr<XScreen> XScreen::Open(const std::string& name)
{
    // The handler is process-wide, so it applies to every display connection, not just this one.
    XSetErrorHandler(IgnoreGoneWindows);
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return nullptr;
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        // No XScreen owns the connection yet, so it must be closed by hand here.
        XCloseDisplay(display);
        return nullptr;
    }
    std::unique_ptr<XScreen> screen(new XScreen);
    screen->d = std::make_unique<Impl>();
    screen->d->display = display;
    screen->d->root = DefaultRootWindow(display);
    return screen;
}

XScreen::~XScreen()
{
    if (d && d->display)
        XCloseDisplay(d->display);
}

namespace {

std::vector<Window> ClientList(Display* display, Window root)
{
    std::vector<Window> out;
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        // Xlib delivers format 32 items as C longs, even where a long has 64 bits, so the array is
        // read as unsigned long.
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        out.assign(windows, windows + count);
        XFree(data);
    }
    return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName; a window
// with neither gives an empty string.
std::string TitleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

} // namespace

// Returns the first viewable client whose title matches exactly, or 0, which is no valid window
// id. A window that vanishes during the loop fails its attribute request and is skipped.
unsigned long XScreen::FindWindow(const std::string& name)
{
    for (Window w : ClientList(d->display, d->root)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d->display, w, &attributes) || attributes.map_state != IsViewable)
            continue;
        if (TitleOf(d->display, w) == name)
            return w;
    }
    return 0;
}

unsigned long XScreen::FindWindowStarting(const std::string& prefix)
{
    for (Window w : ClientList(d->display, d->root)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d->display, w, &attributes) || attributes.map_state != IsViewable)
            continue;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test
        // that doesn't search the rest of the title.
        if (TitleOf(d->display, w).rfind(prefix, 0) == 0)
            return w;
    }
    return 0;
}

std::string XScreen::Title(unsigned long window) { return TitleOf(d->display, Window(window)); }

// Asks the window manager by a message to the root window. XSync waits for the server only, so the
// window may still have its old size on return.
void XScreen::Maximize(unsigned long window)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d->display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1; // add
    e.xclient.data.l[1] = long(XInternAtom(d->display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = long(XInternAtom(d->display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    // Source indication: 1 marks the request as coming from a normal application.
    e.xclient.data.l[3] = 1;
    XSendEvent(d->display, d->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d->display, False);
}

Point XScreen::ClientOrigin(unsigned long window)
{
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d->display, window, d->root, 0, 0, &x, &y, &child);
    return {x, y};
}

Point XScreen::ClientSize(unsigned long window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d->display, window, &attributes))
        return {};
    return {attributes.width, attributes.height};
}

// Fills left, right, top, bottom, in that order; they stay 0 when the property can't be read.
void XScreen::FrameExtents(unsigned long window, int extents[4])
{
    std::memset(extents, 0, 4 * sizeof(int));
    const Atom atom = XInternAtom(d->display, "_NET_FRAME_EXTENTS", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d->display, window, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        const auto* values = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count && i < 4; ++i)
            extents[i] = int(values[i]);
        XFree(data);
    }
}

void XScreen::Move(unsigned long window, int x, int y)
{
    XMoveWindow(d->display, window, x, y);
    XSync(d->display, False);
}

bool XScreen::HasWindowManager()
{
    const Atom check = XInternAtom(d->display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d->display, d->root, check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                          &after, &data) == Success &&
                       data && count == 1;
    if (data)
        XFree(data);
    return found;
}

Rgb XScreen::Pixel(Point p)
{
    XImage* image = XGetImage(d->display, d->root, p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    // The values lie outside 0 to 255, so a failed read can't equal a real colour.
    if (!image)
        return {-1000, -1000, -1000};
    const unsigned long v = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Assumes red, green and blue in 8 bits each from the top down: 0x336699 gives 51, 102, 153.
    return {int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

// Reads the whole area in one request, row by row: at width 10, the pixel at x 3, y 2 is element
// 23. A failed read gives an empty vector.
std::vector<Rgb> XScreen::Pixels(Point topLeft, int width, int height)
{
    XImage* image = XGetImage(d->display, d->root, topLeft.x, topLeft.y, unsigned(width), unsigned(height), AllPlanes,
                              ZPixmap);
    if (!image)
        return {};
    std::vector<Rgb> out;
    out.reserve(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long v = XGetPixel(image, x, y);
            out.push_back({int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)});
        }
    }
    XDestroyImage(image);
    return out;
}

// Takes an X keysym name such as "Return". No modifier is pressed, so a symbol that needs Shift
// comes out as its key's unshifted one.
void XScreen::Tap(const char* keysym)
{
    const KeyCode code = XKeysymToKeycode(d->display, XStringToKeysym(keysym));
    XTestFakeKeyEvent(d->display, code, True, CurrentTime);
    XTestFakeKeyEvent(d->display, code, False, CurrentTime);
    // Sends the queued events without waiting for the server to handle them; Sync does wait.
    XFlush(d->display);
}

void XScreen::Click(Point p)
{
    // The pointer must move first, because button events act at its current position. Screen -1
    // means the one the pointer is on.
    XTestFakeMotionEvent(d->display, -1, p.x, p.y, CurrentTime);
    XTestFakeButtonEvent(d->display, 1, True, CurrentTime);
    XTestFakeButtonEvent(d->display, 1, False, CurrentTime);
    XFlush(d->display);
}

void XScreen::Sync() { XSync(d->display, False); }

} // namespace bench
