#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

int main(int argc, char** argv)
{
    toolkit::Application app(argc, argv, "Sorvane 2.1", ":/sorvane/sorvane.png");
    toolkit::Forms::Get<Form1>().Show();
    return app.Run();
}
