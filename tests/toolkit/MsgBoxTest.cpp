// Message boxes: owned by the window the user works in, above any window kept
// on top, active so that Return answers, and wide enough for their title.

#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "toolkit/MsgBox.h"
#include "toolkit/detail/MsgBoxWindow.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

struct Seen {
    QWidget* owner = nullptr;
    bool onTop = false;
    bool active = false;
    bool modal = false;
    int width = 0;
    QString title;
    QString text;
};

class MsgBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        toolkit::SetAppTitle("Sorvane 2.1");
        for (auto* form : {&viewer, &options})
            toolkit::NativeWidget(*form)->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(toolkit::NativeWidget(options)));
    }
    void TearDown() override { toolkit::testing::SetMsgBoxWindowHook(nullptr); }

    static void Activate(toolkit::Form& form)
    {
        QWidget* window = toolkit::NativeWidget(form);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([window] { return QApplication::activeWindow() == window; }));
    }

    // Shows a box and answers it by pressing key once it is the active window.
    int AskAndPress(const std::string& prompt, int buttons, Qt::Key key)
    {
        toolkit::testing::SetMsgBoxWindowHook([&, key](QMessageBox& box) {
            seen.active = QTest::qWaitFor([&box] { return QApplication::activeWindow() == &box; });
            seen.owner = box.parentWidget();
            seen.onTop = box.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            seen.modal = box.isModal();
            seen.width = box.width();
            seen.title = box.windowTitle();
            seen.text = box.text();
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &box, key);
        });
        return toolkit::MsgBox(prompt, buttons);
    }

    toolkit::Form viewer{"Viewer", 6000, 3000};
    toolkit::Form options{"Options", 4000, 4000};
    Seen seen;
};

TEST_F(MsgBoxTest, TheBoxIsOwnedByTheActiveWindowAndActiveSoReturnAnswersIt)
{
    Activate(options);
    EXPECT_EQ(AskAndPress("Picture not found", toolkit::vbOKOnly, Qt::Key_Return), toolkit::vbOK);
    EXPECT_EQ(seen.owner, toolkit::NativeWidget(options));
    EXPECT_TRUE(seen.active);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.title, "Sorvane 2.1");

    Activate(viewer);
    EXPECT_EQ(AskAndPress("Are you sure you want to Exit the Program?", toolkit::vbYesNo, Qt::Key_Return),
              toolkit::vbYes);
    EXPECT_EQ(seen.owner, toolkit::NativeWidget(viewer));
    EXPECT_TRUE(seen.active);
}

TEST_F(MsgBoxTest, EscapeOnAQuestionAnswersNo)
{
    Activate(viewer);
    EXPECT_EQ(AskAndPress("Are you sure you want to Exit the Program?", toolkit::vbYesNo, Qt::Key_Escape),
              toolkit::vbNo);
}

struct OnTopCase {
    const char* name;
    bool viewerOnTop, optionsOnTop;
};

void PrintTo(const OnTopCase& c, std::ostream* os) { *os << c.name; }

class MsgBoxOnTopTest : public MsgBoxTest, public ::testing::WithParamInterface<OnTopCase> {};

// A box below a window kept on top cannot be seen, and it holds the focus.
TEST_P(MsgBoxOnTopTest, TheBoxIsKeptOnTopWheneverOneOfTheWindowsIs)
{
    for (auto [form, on] : {std::pair{&viewer, GetParam().viewerOnTop}, std::pair{&options, GetParam().optionsOnTop}}) {
        // As the on-top switch does it: on the native window, which stays mapped.
        toolkit::NativeWidget(*form)->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, on);
    }
    Activate(viewer);

    AskAndPress("Picture not found", toolkit::vbOKOnly, Qt::Key_Return);

    EXPECT_EQ(seen.onTop, GetParam().viewerOnTop || GetParam().optionsOnTop);
    EXPECT_EQ(seen.owner, toolkit::NativeWidget(viewer));
    EXPECT_TRUE(seen.active);
}

INSTANTIATE_TEST_SUITE_P(Stacking, MsgBoxOnTopTest,
                         ::testing::Values(OnTopCase{"NeitherOnTop", false, false},
                                           OnTopCase{"TheOwnerOnTop", true, false},
                                           OnTopCase{"TheOtherWindowOnTop", false, true},
                                           OnTopCase{"BothOnTop", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window manager puts an icon and up to three buttons beside the title:
// a short text must not shrink "Sorvane 2.1" to "S...".
TEST_F(MsgBoxTest, AShortTextLeavesRoomForTheWholeTitle)
{
    Activate(viewer);
    AskAndPress("OK", toolkit::vbOKOnly, Qt::Key_Return);

    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const int title = QFontMetrics(titleFont).horizontalAdvance(QStringLiteral("Sorvane 2.1"));
    EXPECT_GE(seen.width, title + 4 * 24 + 40);
}

// A long path cannot wrap: cut in the middle, it leaves the box within the
// screen and the cause after it in sight.
struct LongTextCase {
    const char* name;
    std::string prompt;
    const char* start; ///< what the box still shows first
    const char* cause; ///< and what it still shows last
};

void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

class MsgBoxLongTextTest : public MsgBoxTest, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(MsgBoxLongTextTest, TheBoxFitsTheScreenAndShowsTheCause)
{
    const LongTextCase& c = GetParam();
    Activate(viewer);
    AskAndPress(c.prompt, toolkit::vbOKOnly, Qt::Key_Return);

    const QScreen* screen = toolkit::NativeWidget(viewer)->screen();
    ASSERT_TRUE(screen);
    EXPECT_LE(seen.width, screen->availableGeometry().width());
    EXPECT_TRUE(seen.text.contains(QChar(0x2026))) << seen.text.toStdString();
    EXPECT_TRUE(seen.text.startsWith(QString::fromUtf8(c.start))) << seen.text.toStdString();
    EXPECT_TRUE(seen.text.endsWith(QString::fromUtf8(c.cause))) << seen.text.toStdString();
}

std::string LongFolder(char letter) { return "/media/card/" + std::string(400, letter) + "/DCIM"; }

INSTANTIATE_TEST_SUITE_P(
    Texts, MsgBoxLongTextTest,
    ::testing::Values(
        LongTextCase{"ALongPath", "Cannot copy to " + LongFolder('a') + "/IMG_1 (2).JPG: the name is too long",
                     "Cannot copy to /media/card/", "(2).JPG: the name is too long"},
        LongTextCase{"TwoLongPathsOnTheirOwnLines",
                     "Cannot move\n" + LongFolder('b') + "/IMG_1.JPG\nto\n" + LongFolder('c') + "/IMG_1.JPG\nread-only filesystem",
                     "Cannot move\n/media/card/", "DCIM/IMG_1.JPG\nread-only filesystem"},
        LongTextCase{"ALongNameWithoutFolders", "Keep both? " + std::string(300, 'x') + ".JPG already exists",
                     "Keep both? xxx", ".JPG already exists"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
