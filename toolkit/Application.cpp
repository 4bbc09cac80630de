#include "toolkit/Application.h"

#include "pictures/PictureScheduler.h"

#include "toolkit/Form.h"
#include "toolkit/detail/EndSignals.h"
#include "toolkit/detail/FontSetup.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QSessionManager>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace toolkit {

static std::string g_title;
static bool g_ending = false;
static std::function<void()> g_endHook;
static std::function<void()> g_endRequest;

// Asked from outside: the program's own way to end, else at once.
static void EndRequested()
{
    if (g_ending)
        return;
    if (g_endRequest)
        g_endRequest();
    else
        End();
}

// Read as the kind its name ends with, and only so: a reader left to guess
// loads each of Qt's image plugins to ask it, a good part of the start.
static QIcon IconFrom(const QString& file)
{
    QImageReader reader(file, QFileInfo(file).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return QIcon(QPixmap::fromImage(reader.read()));
}

struct Application::Impl {
    std::unique_ptr<QApplication> app;
};

Application::Application(int& argc, char** argv, const std::string& title, const std::string& iconResource)
    : d(std::make_unique<Impl>())
{
    // The decoders' helper processes start now, beside Qt's own start, so
    // that they are ready for the first picture; so does the font setup,
    // which the first window's text would otherwise wait for.
    pictures::PictureScheduler::Shared();
    ReadFontSetupAhead();
    d->app = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // only End() ends the program
    // The windows' sizes in twips were drawn for a narrow 8-point sans font.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPointSizeF(8);
    QApplication::setFont(font);
    if (!iconResource.empty())
        QApplication::setWindowIcon(IconFrom(QString::fromStdString(iconResource)));
    SetAppTitle(title);
    WatchEndSignals(EndRequested);
    // The session ending is asked like a signal; whatever it does next, the
    // sorts under way are left to finish first.
    QObject::connect(d->app.get(), &QGuiApplication::commitDataRequest, d->app.get(), [](QSessionManager&) {
        EndRequested();
    });
}

Application::~Application()
{
    Forms::UnloadAll();
}

int Application::Run()
{
    const int status = QApplication::exec();
    // Every setting was written when it changed; a decode under way is not waited for.
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string AppTitle() { return g_title; }
void SetAppTitle(const std::string& title) { g_title = title; }

bool Ending() { return g_ending; }

void End()
{
    if (g_endHook) {
        g_endHook();
        return;
    }
    g_ending = true;
    for (QWidget* window : QApplication::topLevelWidgets())
        window->hide();
    QCoreApplication::exit(0);
}

void SetEndRequest(std::function<void()> request) { g_endRequest = std::move(request); }

void PostToWindow(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || g_ending)
        return;
    QMetaObject::invokeMethod(app, [work = std::move(work)] {
        if (!g_ending)
            work();
    }, Qt::QueuedConnection);
}

std::string NowText()
{
    static std::atomic<unsigned long> counter{0};
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return stamp.toStdString() + " " + std::to_string(++counter);
}

namespace testing {
void SetEndHook(std::function<void()> hook) { g_endHook = std::move(hook); }
} // namespace testing

} // namespace toolkit
