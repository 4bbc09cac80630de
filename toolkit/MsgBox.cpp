#include "toolkit/MsgBox.h"

#include "toolkit/Application.h"
#include "toolkit/detail/MsgBoxWindow.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace toolkit {

static testing::MsgBoxHook g_hook;
static testing::MsgBoxWindowHook g_windowHook;
static int g_onScreen = 0;
static std::vector<std::function<void()>> g_afterBoxes;

// Counts the box while it waits for its answer; the last one answered lets
// the work that waited for it go on.
struct OnScreen {
    OnScreen() { ++g_onScreen; }
    ~OnScreen()
    {
        if (--g_onScreen > 0 || g_afterBoxes.empty())
            return;
        QTimer::singleShot(0, qApp, [] {
            for (auto waiting = std::exchange(g_afterBoxes, {}); auto& work : waiting)
                AfterMsgBoxes(std::move(work));
        });
    }
};

bool MsgBoxOnScreen() { return g_onScreen > 0; }

void AfterMsgBoxes(std::function<void()> work)
{
    if (g_onScreen == 0)
        work();
    else
        g_afterBoxes.push_back(std::move(work));
}

// A form of ours on show: not a tooltip, a menu or another message box.
static bool IsFormOnShow(const QWidget* window)
{
    return window->isVisible() && window->windowType() == Qt::Window && !qobject_cast<const QMessageBox*>(window);
}

// The window the user is working in; when none of ours is active, any of ours on show.
static QWidget* Owner()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (IsFormOnShow(window))
            return window;
    }
    return nullptr;
}

// A box below a window that is kept on top could not be seen, and it holds
// the focus: the program would look frozen. So it is on top too.
static bool AnyOfOursOnTop()
{
    // The on-top switch sets the hint on the native window, keeping it mapped.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!IsFormOnShow(window))
            continue;
        const QWindow* native = window->windowHandle();
        if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ||
            (native && native->flags().testFlag(Qt::WindowStaysOnTopHint)))
            return true;
    }
    return false;
}

// Room for the title and the window manager's buttons beside it, so that the
// title shows whole however short the text.
static int WidthForTitle(const QString& title)
{
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    return QFontMetrics(titleFont).horizontalAdvance(title) * 3 / 2 + 160;
}

// A path cannot wrap: any unbroken run wider than the screen allows is cut
// in the middle, so the box fits and the cause after it still shows.
static QString CutLongRuns(const QString& text)
{
    const QWidget* owner = Owner();
    const QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return text;
    const int room = std::max(200, screen->availableGeometry().width() * 2 / 3 - 80);
    const QFontMetrics metrics(QApplication::font());
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        const QString run = text.mid(i, end - i);
        out += metrics.horizontalAdvance(run) > room ? metrics.elidedText(run, Qt::ElideMiddle, room) : run;
        for (i = end; i < text.size() && text.at(i).isSpace(); ++i)
            out += text.at(i);
    }
    return out;
}

static QMessageBox* Build(const std::string& prompt, int buttons)
{
    QString text = QString::fromStdString(prompt);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text = CutLongRuns(text);
    const bool yesNo = buttons == vbYesNo;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(AppTitle()), text,
                                yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, Owner());
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(yesNo ? QMessageBox::Yes : QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    if (AnyOfOursOnTop())
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const int room = WidthForTitle(box->windowTitle()) - box->sizeHint().width() + label->sizeHint().width();
        label->setMinimumWidth(std::max(label->sizeHint().width(), room));
    }
    return box;
}

// On show, raised and active, so that Return answers it at once.
static void BringToFront(QMessageBox& box)
{
    QTimer::singleShot(0, &box, [&box] {
        box.raise();
        box.activateWindow();
    });
}

static int AnswerOf(int standardButton)
{
    if (standardButton == QMessageBox::Yes)
        return vbYes;
    if (standardButton == QMessageBox::No)
        return vbNo;
    return vbOK;
}

// The box is a child of its owner, which may go first (the end of the program).
struct OwnedBox {
    QPointer<QMessageBox> box;
    ~OwnedBox() { delete box.data(); }
};

int MsgBox(const std::string& prompt, int buttons)
{
    const OnScreen counted;
    if (g_hook && !g_windowHook)
        return g_hook(prompt, buttons);
    if (!g_windowHook && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Nobody could answer: a modal loop here never returns.
        std::fprintf(stderr, "unanswered message box: %s\n", prompt.c_str());
        std::abort();
    }
    const OwnedBox owned{Build(prompt, buttons)};
    QMessageBox& box = *owned.box;
    if (g_windowHook) {
        box.show();
        BringToFront(box);
        g_windowHook(box);
        const QMessageBox::StandardButton answered = box.standardButton(box.clickedButton());
        if (answered == QMessageBox::NoButton) {
            std::fprintf(stderr, "message box left unanswered: %s\n", prompt.c_str());
            std::abort();
        }
        return AnswerOf(answered);
    }
    BringToFront(box);
    const int answered = box.exec();
    return AnswerOf(answered);
}

namespace testing {
void SetMsgBoxHook(MsgBoxHook hook) { g_hook = std::move(hook); }
void SetMsgBoxWindowHook(MsgBoxWindowHook hook) { g_windowHook = std::move(hook); }
} // namespace testing

} // namespace toolkit
