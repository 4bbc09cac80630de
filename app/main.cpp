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
