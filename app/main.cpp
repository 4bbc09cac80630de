#include "app/CommandLine.h"
#include "pictures/MemoryGiveBack.h"
#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A Wayland client cannot keep its window above others; under XWayland the X
// display can. A platform the user chose is kept.
static void PreferX11()
{
    const char* display = std::getenv("DISPLAY");
    if (!std::getenv("QT_QPA_PLATFORM") && display && *display)
        setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// Where D-Bus looks for a program it starts: its own folder, then PATH.
static bool FoundToRun(const std::string& name)
{
    if (access(("/usr/bin/" + name).c_str(), X_OK) == 0)
        return true;
    const char* path = std::getenv("PATH");
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// D-Bus without a session bus tries to start one with dbus-launch, a fork of
// the whole program that Qt's accessibility waits for as the first window is
// made, even where there is no dbus-launch to run. Where the session has no
// bus and none can be started, the bus is named where it would be: the
// connection fails at once, with the outcome the attempt would have had.
static void NoBusToLaunch()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || !runtime || *runtime != '/')
        return;
    const std::string bus = std::string(runtime) + "/bus";
    if (access(bus.c_str(), F_OK) == 0 || FoundToRun("dbus-launch"))
        return;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
}

static CommandLine Read(int argc, char** argv)
{
    char here[4096];
    return ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), getcwd(here, sizeof here) ? here : "/");
}

// An answer ends with 0, a refusal with 2; neither opens a window.
static int Told(const CommandLine& line)
{
    std::fputs(line.text.c_str(), line.action == CommandLine::Action::Answer ? stdout : stderr);
    return line.action == CommandLine::Action::Answer ? 0 : 2;
}

// Qt is handed the program's name alone: its options are set through its
// environment variables, and a picture's name is never taken for one.
int main(int argc, char** argv)
{
    const CommandLine line = Read(argc, argv);
    if (line.action != CommandLine::Action::Run)
        return Told(line);
    PreferX11();
    NoBusToLaunch();
    pictures::GiveBackLargeBlocksAtOnce();
    int qtArgc = 1;
    toolkit::Application app(qtArgc, argv, "Sorvane 2.1", ":/sorvane/sorvane.png");
    Form1& viewer = toolkit::Forms::Get<Form1>();
    viewer.Show();
    if (!line.folder.empty())
        viewer.OpenGiven(line.folder, line.picture);
    toolkit::SetEndRequest([] { toolkit::Forms::Get<Form1>().EndWhenSortsAreDone(); });
    return app.Run();
}
