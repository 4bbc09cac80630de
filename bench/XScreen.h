#pragma once
// The benchmark's eyes and hands on an X server: a person's keys and clicks
// through XTest, and the server's own pixels read back.

#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool Near(const Rgb& o, int tolerance = 30) const
    {
        auto d = [](int a, int b) { return a > b ? a - b : b - a; };
        return d(r, o.r) <= tolerance && d(g, o.g) <= tolerance && d(b, o.b) <= tolerance;
    }
};

struct Point {
    int x = 0, y = 0;
};

class XScreen {
public:
    /// Nullptr when the display cannot be opened or lacks XTest.
    static std::unique_ptr<XScreen> Open(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    /// A viewable top-level client window whose title is exactly name; 0 when none.
    unsigned long FindWindow(const std::string& name);
    /// The same for a title that begins with prefix: a program's title names the picture it shows.
    unsigned long FindWindowStarting(const std::string& prefix);
    /// The window's title as the window manager shows it.
    std::string Title(unsigned long window);
    /// Asks the window manager to maximize the window (EWMH state, both directions).
    void Maximize(unsigned long window);
    /// The client area's top-left corner on the screen.
    Point ClientOrigin(unsigned long window);
    /// The client area's size.
    Point ClientSize(unsigned long window);
    /// The window manager's frame: left, right, top, bottom.
    void FrameExtents(unsigned long window, int extents[4]);
    /// Asks the window manager to move the window's frame.
    void Move(unsigned long window, int x, int y);
    /// True once a window manager has announced itself on the root window.
    bool HasWindowManager();

    /// The colour the server holds at a screen point.
    Rgb Pixel(Point p);
    /// The colours of a rectangle in one grab, row by row; empty when it cannot be read.
    std::vector<Rgb> Pixels(Point topLeft, int width, int height);

    /// Presses and releases a key by its keysym name ("Right", "1").
    void Tap(const char* keysym);
    /// A left click at a screen point.
    void Click(Point p);
    /// Everything sent so far reaches the server.
    void Sync();

private:
    XScreen() = default;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace bench
