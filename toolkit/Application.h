#pragma once
// The program's run-time: the application object, its title, the clock and the end.

#include <functional>
#include <memory>
#include <string>

namespace toolkit {

/// Owns the toolkit for the program's life. Title is what message boxes show.
class Application {
public:
    Application(int& argc, char** argv, const std::string& title, const std::string& iconResource);
    ~Application();
    /// Runs the event loop until End() or the last window ends the program.
    int Run();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// The title that message boxes show.
std::string AppTitle();
void SetAppTitle(const std::string& title);

/// Ends the program at once: all windows close and no further handler runs.
void End();
/// What runs, on the window's thread, when the program is asked to end from
/// outside: SIGTERM, SIGHUP or SIGINT, or the desktop session ending.
void SetEndRequest(std::function<void()> request);

/// Runs work on the window's thread once its event loop comes to it; may be
/// called from any thread. Dropped once the program is ending.
void PostToWindow(std::function<void()> work);
/// True once End() has been called; the layer then raises no more events.
bool Ending();

/// The current date and time as text. Two calls never give the same text:
/// milliseconds and a running number follow the seconds.
std::string NowText();

namespace testing {
/// Replaces what End() does (tests must not end their own process).
void SetEndHook(std::function<void()> hook);
} // namespace testing

} // namespace toolkit
