#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <cstdlib>

// A Wayland client cannot keep its window above others; under XWayland the X
// display can. A platform the user chose is kept.
static void PreferX11()
{
    const char* display = std::getenv("DISPLAY");
    if (!std::getenv("QT_QPA_PLATFORM") && display && *display)
        setenv("QT_QPA_PLATFORM", "xcb", 1);
}

int main(int argc, char** argv)
{
    PreferX11();
    toolkit::Application app(argc, argv, "Sorvane 2.1", ":/sorvane/sorvane.png");
    toolkit::Forms::Get<Form1>().Show();
    toolkit::SetEndRequest([] { toolkit::Forms::Get<Form1>().EndWhenSortsAreDone(); });
    return app.Run();
}
