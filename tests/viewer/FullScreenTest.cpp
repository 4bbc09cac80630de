// F11: the picture box over the whole screen, the bar hidden; F11 or Escape comes back.

#include "tests/support/FormsFixture.h"

#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QScreen>
#include <QTest>
#include <QWidget>

// Takes the viewer into full screen with F11 and out again with each of the keys that leave it,
// then checks that Escape in the ordinary window changes nothing. Each test makes its pictures and
// seeds the settings before StartProgram, and one Next puts a.jpg on show. The box's rectangle
// from before F11 is kept and compared with the one after leaving.
struct LeaveCase {
    const char* name;
    Qt::Key key;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class FullScreenTest : public FormsTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(FullScreenTest, TheBoxFillsTheScreenUntilTheKeyThatLeaves)
{
    MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Click(viewer.CommandSkip);
    QWidget* window = toolkit::NativeWidget(viewer);
    QWidget* box = toolkit::NativeWidget(viewer.Picture1);
    const QRect before = box->geometry();

    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_F11);
    // The window system grants the new size some time after the key, so the test polls for up to
    // five seconds. The box must cover the window's whole inner area; the window is compared with
    // the screen only afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->geometry() == window->rect(); }, 5000))
        << "the box does not fill the window";
    EXPECT_TRUE(viewer.FullScreen());
    EXPECT_EQ(window->size(), window->screen()->size());
    EXPECT_FALSE(toolkit::NativeWidget(viewer.Frame1)->isVisible());

    // The keys and the line work as before.
    QTest::keyClick(box, Qt::Key_Right);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_TRUE(WaitForPixels(viewer.Picture1));

    QTest::keyClick(box, GetParam().key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->geometry() == before; }, 5000)) << "the box did not come back";
    EXPECT_FALSE(viewer.FullScreen());
    EXPECT_TRUE(toolkit::NativeWidget(viewer.Frame1)->isVisible());
    // Leaving must not step: a.jpg was on show, Right moved to b.jpg, and b.jpg has to survive the
    // F11 or Escape.
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Leave, FullScreenTest,
                         ::testing::Values(LeaveCase{"F11", Qt::Key_F11}, LeaveCase{"Escape", Qt::Key_Escape}),
                         [](const auto& info) { return std::string(info.param.name); });

class WindowedTest : public FormsTest {};

TEST_F(WindowedTest, EscapeOutsideFullScreenDoesNothing)
{
    MakePictures(pictures, {"a.jpg", "b.jpg"});
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Click(viewer.CommandSkip);
    QTest::keyClick(toolkit::NativeWidget(viewer.Picture1), Qt::Key_Escape);
    EXPECT_FALSE(viewer.FullScreen());
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.jpg");
    EXPECT_TRUE(toolkit::NativeWidget(viewer.Frame1)->isVisible());
}
