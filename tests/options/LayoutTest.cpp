// The Options window's arrangement, its compact mode and its commands.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QListView>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <gmock/gmock.h>

using ::testing::ElementsAre;

class LayoutTest : public FormsTest {
protected:
    Form2& StartAndShowOptions()
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
        SeedSettings({{"Text1", pictures}});
        StartProgram();
        return ShowOptions();
    }
    static double Px() { return toolkit::Screen::TwipsPerPixelX(); }
    // A click at a point of the window, wherever the widgets stand: what lies in front takes it.
    static void ClickInWindow(toolkit::Form& form, const toolkit::Control& control, QPoint inControl)
    {
        QWidget* window = toolkit::NativeWidget(form);
        QWidget* widget = toolkit::NativeWidget(control);
        if (auto* view = qobject_cast<QAbstractScrollArea*>(widget))
            widget = view->viewport();
        const QPoint at = widget->mapTo(window, inControl);
        QWidget* target = window->childAt(at);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, at));
    }
};

struct Place {
    const char* name;
    double left, top, width, height;
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

static const toolkit::Control& ControlNamed(Form2& f, const std::string& name)
{
    if (name == "Command1") return f.Command1;
    if (name == "Command2") return f.Command2;
    if (name == "File1") return f.File1;
    if (name == "Frame4") return f.Frame4;
    if (name == "Frame1") return f.Frame1;
    if (name == "Frame2") return f.Frame2;
    if (name == "Frame3") return f.Frame3;
    if (name == "Check11") return f.Check11;
    if (name == "Check45") return f.Check45;
    if (name == "Command4") return f.Command4;
    if (name == "Command5") return f.Command5;
    if (name == "Option4") return f.Option4;
    if (name == "Option7") return f.Option7;
    if (name == "Dir1") return f.Dir1;
    if (name == "TextMoveName4") return f.TextMoveName[4];
    throw std::invalid_argument(name);
}

class FullLayoutTest : public LayoutTest, public ::testing::WithParamInterface<Place> {};

TEST_P(FullLayoutTest, EveryControlStandsAtItsPlace)
{
    Form2& options = StartAndShowOptions();
    const toolkit::Control& control = ControlNamed(options, GetParam().name);
    EXPECT_NEAR(control.Left(), GetParam().left, Px());
    EXPECT_NEAR(control.Top(), GetParam().top, Px());
    EXPECT_NEAR(control.Width(), GetParam().width, Px());
    EXPECT_NEAR(control.Height(), GetParam().height, Px());
}

INSTANTIATE_TEST_SUITE_P(Options, FullLayoutTest,
                         ::testing::Values(Place{"Command1", 2760, 6480, 1815, 375},
                                           Place{"Command2", 4680, 6480, 1815, 375},
                                           Place{"File1", 3000, 720, 3495, 1260},
                                           Place{"Frame4", 120, 0, 6615, 6975},
                                           Place{"Frame1", 0, 5280, 3375, 615},
                                           Place{"Frame2", 3480, 5280, 2895, 615},
                                           Place{"Frame3", 0, 1920, 6375, 3255},
                                           Place{"Check11", 0, 6120, 2175, 195},
                                           Place{"Check45", 0, 6600, 2055, 195},
                                           Place{"Command4", 2640, 6000, 1815, 375},
                                           Place{"Command5", 4560, 6000, 1815, 375},
                                           Place{"Option4", 2400, 240, 855, 255},
                                           Place{"Option7", 1440, 240, 1095, 195},
                                           Place{"Dir1", 0, 600, 2775, 1215},
                                           Place{"TextMoveName4", 3960, 2880, 2175, 285}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, TheWindowOpensWithItsStatesAtCreationAndHideOptionsHoldingTheFocus)
{
    Form2& options = StartAndShowOptions();
    EXPECT_EQ(options.Caption(), "Options");
    EXPECT_NEAR(toolkit::NativeWidget(options)->width() * Px(), 6630, Px());
    EXPECT_NEAR(toolkit::NativeWidget(options)->height() * Px(), 6945, Px());
    EXPECT_EQ(options.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(options.Option4.Value());
    EXPECT_TRUE(options.Option5.Value());
    EXPECT_EQ(options.Check11.Value() + options.Check22.Value() + options.Check45.Value(), 0);
    EXPECT_EQ(options.Command5.Caption(), "E&xit");
    EXPECT_EQ(toolkit::NativeWidget(options)->focusWidget(), toolkit::NativeWidget(options.Command2));
}

TEST_F(LayoutTest, TabMovesThroughTheControlsInTheirOrder)
{
    Form2& options = StartAndShowOptions();
    const std::vector<const toolkit::Control*> expected = {
        &options.Command2, &options.File1, &options.Check11, &options.Drive1, &options.Dir1, &options.Check22,
        &options.TextMove[0], &options.TextMove[1], &options.TextMove[2], &options.TextMove[3], &options.TextMove[4],
        &options.TextMoveName[0], &options.TextMoveName[1], &options.TextMoveName[2], &options.TextMoveName[3],
        &options.TextMoveName[4], &options.Option7, &options.Option5, &options.Option4, &options.Option3,
        &options.Option2, &options.Option1, &options.Text2, &options.Text1, &options.Check45, &options.Command4,
        &options.Command5, &options.Command1};
    QWidget* widget = toolkit::NativeWidget(options.Command2);
    for (std::size_t i = 1; i < expected.size(); ++i) {
        do
            widget = widget->nextInFocusChain();
        while (!(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy());
        EXPECT_EQ(widget, toolkit::NativeWidget(*expected[i])) << "position " << i;
    }
}

TEST_F(LayoutTest, ClicksInTheFullLayoutReachTheListAndBothButtonsInFrontOfTheFrame)
{
    Form2& options = StartAndShowOptions();
    auto* view = static_cast<QListView*>(toolkit::NativeWidget(options.File1));

    ClickInWindow(options, options.File1, view->visualRect(view->model()->index(2, 0)).center());
    EXPECT_EQ(toolkit::Forms::Get<Form1>().Picture1.Tag(), pictures + "/c.jpg");

    ClickInWindow(options, options.Command2, QPoint(10, 10));
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    ClickInWindow(options, options.Command2, QPoint(10, 10));
    ClickInWindow(options, options.Command1, QPoint(10, 10));
    EXPECT_FALSE(options.Visible());
}

TEST_F(LayoutTest, HideOptionsLeavesTheListAndTwoButtonsAndShowOptionsBringsAllBack)
{
    Form2& options = StartAndShowOptions();
    options.Text2.SetText("*.jpg;*.png");
    options.TextMove[3].SetText("/srv/keep");
    ResizeOuter(options, 450, 497); // 6750 x 7455 twips

    Click(options.Command2);
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    EXPECT_FALSE(options.Frame4.Visible());
    EXPECT_FALSE(toolkit::NativeWidget(options.Text1)->isVisible());
    EXPECT_TRUE(toolkit::NativeWidget(options.File1)->isVisible());
    EXPECT_NEAR(options.File1.Left(), 0, Px());
    EXPECT_NEAR(options.File1.Top(), 0, Px());
    EXPECT_NEAR(options.File1.Width(), 6750 - 150, Px());
    EXPECT_NEAR(options.File1.Height(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command1.Top(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command1.Left(), 2760, Px());

    ResizeOuter(options, 600, 300); // the user drags it larger
    Click(options.Command2);
    EXPECT_EQ(options.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(options.Frame4.Visible());
    EXPECT_NEAR(options.Width(), 6750, Px());
    EXPECT_NEAR(options.Height(), 7455, Px());
    EXPECT_DOUBLE_EQ(options.File1.Left(), 3000);
    EXPECT_DOUBLE_EQ(options.File1.Top(), 720);
    EXPECT_DOUBLE_EQ(options.File1.Width(), 3495);
    EXPECT_DOUBLE_EQ(options.File1.Height(), 1270);
    EXPECT_DOUBLE_EQ(options.Command1.Top(), 6480);
    EXPECT_DOUBLE_EQ(options.Command2.Top(), 6480);
    EXPECT_EQ(options.Text2.Text(), "*.jpg;*.png");
    EXPECT_EQ(options.TextMove[3].Text(), "/srv/keep");

    ResizeOuter(options, 300, 200); // full layout: a resize moves nothing
    EXPECT_DOUBLE_EQ(options.File1.Height(), 1270);
    EXPECT_DOUBLE_EQ(options.Command1.Top(), 6480);
}

struct CompactCase {
    const char* name;
    int width, height; // outer, pixels
};

void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class CompactLayoutTest : public LayoutTest, public ::testing::WithParamInterface<CompactCase> {};

TEST_P(CompactLayoutTest, TheListAndButtonsFollowTheWindowSize)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    ResizeOuter(options, 450, 497);
    const double heightBefore = options.File1.Height();

    ResizeOuter(options, GetParam().width, GetParam().height);

    const double w = options.Width(), h = options.Height();
    EXPECT_NEAR(options.File1.Width(), w - 150, Px());
    EXPECT_DOUBLE_EQ(options.File1.Left(), 0);
    EXPECT_DOUBLE_EQ(options.File1.Top(), 0);
    if (h - 1000 >= 0)
        EXPECT_NEAR(options.File1.Height(), h - 1000, Px());
    else
        EXPECT_DOUBLE_EQ(options.File1.Height(), heightBefore); // refused: keeps its height
    EXPECT_NEAR(options.Command1.Top(), h - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), h - 1000, Px());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CompactLayoutTest,
                         ::testing::Values(CompactCase{"Larger", 800, 700}, CompactCase{"Narrow", 120, 500},
                                           CompactCase{"LowerThanTheMargin", 400, 40},
                                           CompactCase{"JustTheMargin", 400, 67}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, OkHidesTheWindowInCompactModeAndMenuShowsItCompactAgain)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    PictureIndex = 5;

    Click(options.Command1);
    EXPECT_FALSE(options.Visible());
    EXPECT_EQ(PictureIndex, -1);

    ShowOptions();
    EXPECT_TRUE(options.Visible());
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    EXPECT_FALSE(options.Frame4.Visible());
}

TEST_F(LayoutTest, AWindowCreatedAgainStartsInTheFullLayoutWithItsStatesAtCreation)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    options.Option1.SetValue(true);
    options.Option7.SetValue(true);
    options.Check45.SetValue(1);

    toolkit::NativeWidget(options)->close();
    QCoreApplication::processEvents();
    Form2& again = ShowOptions();

    EXPECT_EQ(again.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(again.Frame4.Visible());
    EXPECT_TRUE(again.Option4.Value());
    EXPECT_TRUE(again.Option5.Value());
    EXPECT_EQ(again.Check45.Value(), 0);
}

TEST_F(LayoutTest, AboutShowsTheProductAndItsCredits)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command4);
    EXPECT_THAT(messages, ElementsAre("Sorvane 2.1\r\n\r\nWritten By: the Sorvane authors\r\n"
                                      "Email: none \r\nWeb Site: none \r\n"));
}

TEST_F(LayoutTest, ExitAsksFirstAndEndsTheProgramOnlyOnYes)
{
    Form2& options = StartAndShowOptions();
    answer = toolkit::vbNo;
    Click(options.Command5);
    EXPECT_THAT(messages, ElementsAre("Are you sure you want to Exit the Program?"));
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(options.Visible());

    answer = toolkit::vbYes;
    Click(options.Command5);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(messages.size(), 2u);
}

class RestoreTest : public LayoutTest {
protected:
    // Compact, then maximized by the window system.
    Form2& StartMaximizedInCompactMode()
    {
        Form2& options = StartAndShowOptions();
        Click(options.Command2);
        toolkit::NativeWidget(options)->showMaximized();
        EXPECT_TRUE(QTest::qWaitFor([&] { return options.WindowState() == toolkit::vbMaximized; }));
        return options;
    }
};

TEST_F(RestoreTest, ShowOptionsFromAMaximizedWindowRestoresItThenGivesItTheFullSize)
{
    Form2& options = StartMaximizedInCompactMode();

    Click(options.Command2);

    EXPECT_EQ(options.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(options.Frame4.Visible());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::abs(options.Width() - 6750) <= Px() && std::abs(options.Height() - 7455) <= Px();
    }));
    EXPECT_EQ(options.WindowState(), toolkit::vbNormal);
    EXPECT_DOUBLE_EQ(options.Command1.Top(), 6480);
    EXPECT_DOUBLE_EQ(options.Command2.Top(), 6480);
    EXPECT_DOUBLE_EQ(options.File1.Height(), 1270);
}

// The window manager takes its time to restore a window; the user may close it
// meanwhile. No handler may be waiting for it then.
TEST_F(RestoreTest, ClosingTheWindowWhileItIsBeingRestoredLeavesTheProgramRunning)
{
    Form2& options = StartMaximizedInCompactMode();
    QWidget* window = toolkit::NativeWidget(options);
    bool closed = false;
    QTimer::singleShot(10, window, [&closed, window] {
        window->close(); // the close box
        closed = true;
    });

    Click(options.Command2);
    EXPECT_FALSE(closed) << "Show Options waited in an event loop of its own";
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed && !toolkit::Forms::Exists<Form2>(); }));
    // Whatever was left to do for the window must not run, nor end the program.
    EXPECT_FALSE(QTest::qWaitFor([this] { return ended > 0; }, 2500));

    Form2& again = ShowOptions();
    EXPECT_TRUE(again.Visible());
    EXPECT_EQ(again.Command2.Caption(), "Hide Options");
    EXPECT_EQ(ended, 0);
}

TEST_F(RestoreTest, HideOptionsAgainBeforeTheRestoreIsDoneKeepsTheCompactLayout)
{
    Form2& options = StartMaximizedInCompactMode();
    Click(options.Command2);
    Click(options.Command2);

    // The full size must never come, however long the window system takes.
    EXPECT_FALSE(QTest::qWaitFor([&] { return std::abs(options.Height() - 7455) <= Px(); }, 2500));
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    EXPECT_NEAR(options.File1.Height(), options.Height() - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), options.Height() - 1000, Px());
}
