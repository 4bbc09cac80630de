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

#include <algorithm>
#include <map>

using ::testing::ElementsAre;

// Starts the program on a seeded folder of pictures and shows Options, so that the tests can drive
// the window by clicks, keys and resizing and then compare its arrangement in twips. Controls
// report their places in twips while widgets count pixels, so a widget's size is multiplied by
// Px() first. Command2 switches between the full layout, with Frame4 shown, and the compact one,
// which keeps the list and two buttons; the fixtures derived from this one add the focus or the
// maximized state their tests start from.
class LayoutTest : public FormsTest {
protected:
    // The pictures and the Text1 setting are in place before the program starts, so File1 lists
    // the three files once the window shows. They stand at rows 0 to 2, which the click on row 2
    // for c.jpg relies on.
    Form2& StartAndShowOptions()
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
        SeedSettings({{"Text1", pictures}});
        StartProgram();
        return ShowOptions();
    }
    // Also the usual tolerance: a widget stands on whole pixels, so a figure in twips may be off
    // by up to one pixel. The sizes in these tests count on 15 twips a pixel, as at 96 DPI: 450
    // pixels are 6750 twips.
    static double Px() { return toolkit::Screen::TwipsPerPixelX(); }
    // A click at a point of the window, wherever the widgets stand: what lies in front takes it.
    static void ClickInWindow(toolkit::Form& form, const toolkit::Control& control, QPoint inControl)
    {
        QWidget* window = toolkit::NativeWidget(form);
        QWidget* widget = toolkit::NativeWidget(control);
        // A scroll area takes its clicks in the viewport, and a list's visualRect is in viewport
        // coordinates too. Mapping from the outer widget would shift the point by the width of its
        // border.
        if (auto* view = qobject_cast<QAbstractScrollArea*>(widget))
            widget = view->viewport();
        const QPoint at = widget->mapTo(window, inControl);
        // childAt gives the topmost visible child, so a control covered by another does not get
        // the click and the caller's next check fails. It gives null where only the bare window
        // lies; the assertion then leaves this helper, but the calling test goes on.
        QWidget* target = window->childAt(at);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, at));
    }
};

// Points into the form itself, so the map is good only while that form exists; build it again
// after the window was closed and reopened.
static ControlsByName ControlsOf(const Form2& f)
{
    ControlsByName c = {
        {"Command1", &f.Command1}, {"Command2", &f.Command2}, {"File1", &f.File1}, {"Frame4", &f.Frame4},
        {"Label1", &f.Label1}, {"Text1", &f.Text1}, {"Label2", &f.Label2}, {"Text2", &f.Text2},
        {"Label3", &f.Label3}, {"Drive1", &f.Drive1}, {"Dir1", &f.Dir1}, {"Frame3", &f.Frame3},
        {"Frame1", &f.Frame1}, {"Option1", &f.Option1}, {"Option2", &f.Option2}, {"Option3", &f.Option3},
        {"Option4", &f.Option4}, {"Frame2", &f.Frame2}, {"Option5", &f.Option5}, {"Option7", &f.Option7},
        {"Check11", &f.Check11}, {"Check22", &f.Check22}, {"Check45", &f.Check45}, {"Command4", &f.Command4},
        {"Command5", &f.Command5}};
    // Elements of a control array are named with their index, as in "TextMove(3)". The table of
    // designed controls and the expected Tab order spell them the same way and must keep doing so.
    for (int i = 0; i < 5; ++i) {
        const std::string index = "(" + std::to_string(i) + ")";
        c["LabelMove" + index] = &f.LabelMove[i];
        c["TextMove" + index] = &f.TextMove[i];
        c["LabelMoveName" + index] = &f.LabelMoveName[i];
        c["TextMoveName" + index] = &f.TextMoveName[i];
    }
    return c;
}

// One test for each designed control, so that a misplaced one fails under its own name and hides
// no other.
class FullLayoutTest : public LayoutTest, public ::testing::WithParamInterface<DesignedControl> {};

// With nothing stored: the fields are empty but for the pattern, which Load fills.
TEST_P(FullLayoutTest, EveryControlStandsAtItsPlaceWithItsCaptionAndFont)
{
    StartProgram();
    Form2& options = ShowOptions();
    ExpectAsDesigned(options, ControlsOf(options), GetParam());
}

constexpr auto Default = DesignedControl::Font::WindowDefault;
constexpr auto Verdana = DesignedControl::Font::Verdana;

// Each row gives the name, the container, then left, top, width and height in twips within that
// container, the text and the font. LabelMove(0) at 120, 240 in Frame3, which is at 0, 1920 in
// Frame4, thus stands 2160 twips below the top of Frame4. The file, drive and folder lists have
// nullptr for a text, which is not the empty string expected of an empty field.
INSTANTIATE_TEST_SUITE_P(
    Options, FullLayoutTest,
    ::testing::Values(
        // On the window itself, in front of Frame4.
        DesignedControl{"Command1", "window", 2760, 6480, 1815, 375, "OK", Default},
        DesignedControl{"Command2", "window", 4680, 6480, 1815, 375, "Hide Options", Default},
        DesignedControl{"File1", "window", 3000, 720, 3495, 1260, nullptr, Verdana},
        DesignedControl{"Frame4", "window", 120, 0, 6615, 6975, "Frame4", Default},
        // The folder and the pattern.
        DesignedControl{"Label1", "Frame4", 0, 0, 1575, 255, "File Path to images:    ", Default},
        DesignedControl{"Text1", "Frame4", 0, 240, 4095, 285, "", Verdana},
        DesignedControl{"Label2", "Frame4", 4200, 0, 1215, 495, "Pattern", Default},
        DesignedControl{"Text2", "Frame4", 4200, 240, 1095, 285, "*.jpg", Verdana},
        DesignedControl{"Label3", "Frame4", 5400, 0, 735, 495, "Drive", Default},
        DesignedControl{"Drive1", "Frame4", 5400, 240, 975, 315, nullptr, Default},
        DesignedControl{"Dir1", "Frame4", 0, 600, 2775, 1215, nullptr, Default},
        // The destinations.
        DesignedControl{"Frame3", "Frame4", 0, 1920, 6375, 3255, "Move Pictures to Location", Default},
        DesignedControl{"LabelMove(0)", "Frame3", 120, 240, 3015, 495, "Location of Moved Files 1", Default},
        DesignedControl{"LabelMove(1)", "Frame3", 120, 840, 3015, 495, "Location of Moved Files2", Default},
        DesignedControl{"LabelMove(2)", "Frame3", 120, 1440, 3015, 495, "Location of Moved Files 3", Default},
        DesignedControl{"LabelMove(3)", "Frame3", 120, 2040, 3015, 495, "Location of Moved Files 4", Default},
        DesignedControl{"LabelMove(4)", "Frame3", 120, 2640, 3015, 495, "Location of Moved Files 5", Default},
        DesignedControl{"TextMove(0)", "Frame3", 120, 480, 3615, 285, "", Verdana},
        DesignedControl{"TextMove(1)", "Frame3", 120, 1080, 3615, 285, "", Verdana},
        DesignedControl{"TextMove(2)", "Frame3", 120, 1680, 3615, 285, "", Verdana},
        DesignedControl{"TextMove(3)", "Frame3", 120, 2280, 3615, 285, "", Verdana},
        DesignedControl{"TextMove(4)", "Frame3", 120, 2880, 3615, 285, "", Verdana},
        DesignedControl{"LabelMoveName(0)", "Frame3", 3960, 240, 1815, 495, "Icon Move Name 1", Default},
        DesignedControl{"LabelMoveName(1)", "Frame3", 3960, 840, 1815, 495, "Icon Move Name 2", Default},
        DesignedControl{"LabelMoveName(2)", "Frame3", 3960, 1440, 1815, 495, "Icon Move Name 3", Default},
        DesignedControl{"LabelMoveName(3)", "Frame3", 3960, 2040, 1815, 495, "Icon Move Name 4", Default},
        DesignedControl{"LabelMoveName(4)", "Frame3", 3960, 2640, 1815, 495, "Icon Move Name 5", Default},
        DesignedControl{"TextMoveName(0)", "Frame3", 3960, 480, 2175, 285, "", Verdana},
        DesignedControl{"TextMoveName(1)", "Frame3", 3960, 1080, 2175, 285, "", Verdana},
        DesignedControl{"TextMoveName(2)", "Frame3", 3960, 1680, 2175, 285, "", Verdana},
        DesignedControl{"TextMoveName(3)", "Frame3", 3960, 2280, 2175, 285, "", Verdana},
        DesignedControl{"TextMoveName(4)", "Frame3", 3960, 2880, 2175, 285, "", Verdana},
        // The option groups.
        DesignedControl{"Frame1", "Frame4", 0, 5280, 3375, 615, "Icon Location", Default},
        DesignedControl{"Option1", "Frame1", 120, 240, 615, 255, "Top", Default},
        DesignedControl{"Option2", "Frame1", 840, 240, 735, 255, "Left", Default},
        DesignedControl{"Option3", "Frame1", 1560, 240, 735, 255, "Right", Default},
        DesignedControl{"Option4", "Frame1", 2400, 240, 855, 255, "Bottom", Default},
        DesignedControl{"Frame2", "Frame4", 3480, 5280, 2895, 615, "Copy or Move Files", Default},
        DesignedControl{"Option5", "Frame2", 240, 240, 1215, 195, "Copy Files", Default},
        DesignedControl{"Option7", "Frame2", 1440, 240, 1095, 195, "Move Files", Default},
        // The switches and the commands.
        DesignedControl{"Check11", "Frame4", 0, 6120, 2175, 195, "Pictures Always On Top", Default},
        DesignedControl{"Check22", "Frame4", 0, 6360, 2055, 195, "Options Always on Top", Default},
        DesignedControl{"Check45", "Frame4", 0, 6600, 2055, 195, "Auto Size Images", Default},
        DesignedControl{"Command4", "Frame4", 2640, 6000, 1815, 375, "About", Default},
        DesignedControl{"Command5", "Frame4", 4560, 6000, 1815, 375, "E&xit", Default}),
    [](const auto& info) { return DesignedName(info.param); });

TEST_F(LayoutTest, TheWindowOpensWithItsStatesAtCreationAndHideOptionsHoldingTheFocus)
{
    Form2& options = StartAndShowOptions();
    EXPECT_EQ(options.Caption(), "Options");
    // QWidget's width and height leave out the window frame, so these figures are smaller than the
    // outer 6750 by 7455 the later tests use for the full layout.
    EXPECT_NEAR(toolkit::NativeWidget(options)->width() * Px(), 6630, Px());
    EXPECT_NEAR(toolkit::NativeWidget(options)->height() * Px(), 6945, Px());
    EXPECT_EQ(options.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(options.Option4.Value());
    EXPECT_TRUE(options.Option5.Value());
    // The sum is 0 only if all three switches are off.
    EXPECT_EQ(options.Check11.Value() + options.Check22.Value() + options.Check45.Value(), 0);
    EXPECT_EQ(options.Command5.Caption(), "E&xit");
    // Asks the window which of its children holds its focus. That needs no active window, unlike
    // QApplication::focusWidget, which the Tab tests use.
    EXPECT_EQ(toolkit::NativeWidget(options)->focusWidget(), toolkit::NativeWidget(options.Command2));
}

// Every option button of a group included: the order within a group is the
// window's too, though Tab stops at the selected one alone.
TEST_F(LayoutTest, TheFocusChainHoldsEveryControlAtItsTabPosition)
{
    Form2& options = StartAndShowOptions();
    // All 28 controls that can take the focus, starting at the one that has it when the window
    // opens. Labels and frames are not among them.
    const std::vector<const toolkit::Control*> expected = {
        &options.Command2, &options.File1, &options.Check11, &options.Drive1, &options.Dir1, &options.Check22,
        &options.TextMove[0], &options.TextMove[1], &options.TextMove[2], &options.TextMove[3], &options.TextMove[4],
        &options.TextMoveName[0], &options.TextMoveName[1], &options.TextMoveName[2], &options.TextMoveName[3],
        &options.TextMoveName[4], &options.Option7, &options.Option5, &options.Option4, &options.Option3,
        &options.Option2, &options.Option1, &options.Text2, &options.Text1, &options.Check45, &options.Command4,
        &options.Command5, &options.Command1};
    QWidget* widget = toolkit::NativeWidget(options.Command2);
    for (std::size_t i = 1; i < expected.size(); ++i) {
        // Qt's chain also holds widgets that take no focus or pass it to a proxy, and these are
        // stepped over. The step comes before the test, or the walk would stay on the control it
        // has just checked.
        do
            widget = widget->nextInFocusChain();
        while (widget->focusPolicy() == Qt::NoFocus || widget->focusProxy());
        EXPECT_EQ(widget, toolkit::NativeWidget(*expected[i])) << "position " << i;
    }
}

// Where the focus goes at each of count presses of Tab (or Shift+Tab) from
// where it stands, by control name.
static std::vector<std::string> TabStops(Form2& options, bool forward, int count)
{
    // Turns the table round, from widget to name, so that a stop can be reported by name.
    std::map<QWidget*, std::string> names;
    for (const auto& [name, control] : ControlsOf(options))
        names[toolkit::NativeWidget(*control)] = name;
    std::vector<std::string> stops;
    for (int i = 0; i < count; ++i) {
        // Asked again before each press, since the key must go to the widget that has the focus by
        // then. If none has it, the list comes back shorter than count and the caller's comparison
        // fails.
        QWidget* focus = QApplication::focusWidget();
        if (!focus)
            break;
        // Qt takes Tab with the Shift modifier as a step backwards, so one key serves both
        // directions.
        QTest::keyClick(focus, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget* now = QApplication::focusWidget();
        // A stop at a widget outside the table is given by its class name, so the failure shows
        // where the focus strayed.
        stops.push_back(names.count(now) ? names[now] : now ? now->metaObject()->className() : "nothing");
    }
    return stops;
}

class TabOrderTest : public LayoutTest {
protected:
    Form2& ShownAndActive()
    {
        Form2& options = StartAndShowOptions();
        QWidget* window = toolkit::NativeWidget(options);
        window->activateWindow();
        // QApplication::focusWidget is null while no window of the program is active, so the keys
        // have to wait for this. EXPECT rather than ASSERT, since a fatal assertion cannot be used
        // in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_EQ(QApplication::focusWidget(), toolkit::NativeWidget(options.Command2));
        return options;
    }
    // From "Hide Options" round to it again; each option group is one stop.
    static std::vector<std::string> Order(const char* copyOrMove, const char* iconLocation)
    {
        // 24 stops for the 28 controls of the focus chain: of the two copy or move buttons one is
        // left out, of the four icon location buttons three. Command2 comes last because the
        // presses are counted from it.
        return {"File1",           "Check11",         "Drive1",          "Dir1",
                "Check22",         "TextMove(0)",     "TextMove(1)",     "TextMove(2)",
                "TextMove(3)",     "TextMove(4)",     "TextMoveName(0)", "TextMoveName(1)",
                "TextMoveName(2)", "TextMoveName(3)", "TextMoveName(4)", copyOrMove,
                iconLocation,      "Text2",           "Text1",           "Check45",
                "Command4",        "Command5",        "Command1",        "Command2"};
    }
    static std::vector<std::string> Backwards(std::vector<std::string> order)
    {
        // The last entry keeps its place, since a round in either direction ends at Command2.
        // Backwards the first stop is thus Command1 and the 23rd File1.
        std::reverse(order.begin(), order.end() - 1);
        return order;
    }
};

TEST_F(TabOrderTest, TabGoesRoundInOrderEnteringEachOptionGroupAtItsSelectedButton)
{
    Form2& options = ShownAndActive();
    // 24 presses make exactly one round and leave the focus on Command2, where the backward run
    // has to start. With another count the second comparison would be out of step.
    EXPECT_EQ(TabStops(options, true, 24), Order("Option5", "Option4"));
    EXPECT_EQ(TabStops(options, false, 24), Backwards(Order("Option5", "Option4")));
}

TEST_F(TabOrderTest, AnotherChoiceInAGroupIsWhereTabEntersItNext)
{
    Form2& options = ShownAndActive();
    Click(options.Option7);
    Click(options.Option1);
    // The click left the focus on Option1. The next Tab must leave the whole group, not go on to
    // another of its buttons.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // Text2
    ASSERT_EQ(QApplication::focusWidget(), toolkit::NativeWidget(options.Text2));
    // Back to the start of the round, as both lists are counted from Command2.
    toolkit::NativeWidget(options.Command2)->setFocus(Qt::OtherFocusReason);

    EXPECT_EQ(TabStops(options, true, 24), Order("Option7", "Option1"));
    EXPECT_EQ(TabStops(options, false, 24), Backwards(Order("Option7", "Option1")));
}

TEST_F(LayoutTest, ClicksInTheFullLayoutReachTheListAndBothButtonsInFrontOfTheFrame)
{
    Form2& options = StartAndShowOptions();
    auto* view = static_cast<QListView*>(toolkit::NativeWidget(options.File1));

    // Row 2 is the third seeded file. The viewer's Picture1 carries the path of the picture in its
    // Tag, which shows that the click reached the list and not Frame4 behind it.
    ClickInWindow(options, options.File1, view->visualRect(view->model()->index(2, 0)).center());
    EXPECT_EQ(toolkit::Forms::Get<Form1>().Picture1.Tag(), pictures + "/c.jpg");

    ClickInWindow(options, options.Command2, QPoint(10, 10));
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    // Returns to the full layout, so that OK is also clicked with Frame4 behind it. The button has
    // moved meanwhile; the point is mapped from where it stands now.
    ClickInWindow(options, options.Command2, QPoint(10, 10));
    ClickInWindow(options, options.Command1, QPoint(10, 10));
    EXPECT_FALSE(options.Visible());
}

TEST_F(LayoutTest, HideOptionsLeavesTheListAndTwoButtonsAndShowOptionsBringsAllBack)
{
    Form2& options = StartAndShowOptions();
    // Both fields lie in Frame4, which is about to be hidden; their texts must still be there when
    // it returns.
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
    // The compact layout follows the outer size: the list gets the width less 150 and the height
    // less 1000, here 6600 by 6455 twips, and both buttons go to 6455, right below it. Only their
    // height in the window changes, so Command1 keeps its left of 2760.
    EXPECT_NEAR(options.File1.Width(), 6750 - 150, Px());
    EXPECT_NEAR(options.File1.Height(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command1.Top(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), 7455 - 1000, Px());
    EXPECT_NEAR(options.Command1.Left(), 2760, Px());

    ResizeOuter(options, 600, 300); // the user drags it larger
    Click(options.Command2);
    EXPECT_EQ(options.Command2.Caption(), "Hide Options");
    EXPECT_TRUE(options.Frame4.Visible());
    // Show Options sets the full layout's own outer size, whatever the window was dragged to; 600
    // by 300 pixels would be 9000 by 4500 twips.
    EXPECT_NEAR(options.Width(), 6750, Px());
    EXPECT_NEAR(options.Height(), 7455, Px());
    // Fixed figures, not worked out from the window's size, so they are compared without the
    // tolerance of a pixel.
    EXPECT_DOUBLE_EQ(options.File1.Left(), 3000);
    EXPECT_DOUBLE_EQ(options.File1.Top(), 720);
    EXPECT_DOUBLE_EQ(options.File1.Width(), 3495);
    // Show Options gives the list a height of 1270, while a newly created window has the 1260 of
    // the design table. Both figures are expected, each in its own case.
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

// GoogleTest finds this overload by the argument's type and prints the name instead of the bytes
// of the struct.
void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class CompactLayoutTest : public LayoutTest, public ::testing::WithParamInterface<CompactCase> {};

TEST_P(CompactLayoutTest, TheListAndButtonsFollowTheWindowSize)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    ResizeOuter(options, 450, 497);
    // At 497 pixels this is about 7455 - 1000 = 6455 twips, the height the list must keep when the
    // next size is too low for it.
    const double heightBefore = options.File1.Height();

    ResizeOuter(options, GetParam().width, GetParam().height);

    // Taken from the window and not from the parameter, since the window system need not grant the
    // exact size asked for.
    const double w = options.Width(), h = options.Height();
    EXPECT_NEAR(options.File1.Width(), w - 150, Px());
    EXPECT_DOUBLE_EQ(options.File1.Left(), 0);
    EXPECT_DOUBLE_EQ(options.File1.Top(), 0);
    // The list cannot have a negative height, so below 1000 twips it stays as it was, while its
    // width and the buttons still follow the window.
    if (h - 1000 >= 0)
        EXPECT_NEAR(options.File1.Height(), h - 1000, Px());
    else
        EXPECT_DOUBLE_EQ(options.File1.Height(), heightBefore); // refused: keeps its height
    EXPECT_NEAR(options.Command1.Top(), h - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), h - 1000, Px());
}

// Two heights lie close to the margin of 1000 twips. 67 pixels are 1005 and leave the list 5; 40
// pixels are 600, so the list keeps its height and the buttons go to -400, above the window's top
// edge.
INSTANTIATE_TEST_SUITE_P(Sizes, CompactLayoutTest,
                         ::testing::Values(CompactCase{"Larger", 800, 700}, CompactCase{"Narrow", 120, 500},
                                           CompactCase{"LowerThanTheMargin", 400, 40},
                                           CompactCase{"JustTheMargin", 400, 67}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, OkHidesTheWindowInCompactModeAndMenuShowsItCompactAgain)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    // Any value but -1 would do; it lets the reset by OK be seen.
    PictureIndex = 5;

    Click(options.Command1);
    EXPECT_FALSE(options.Visible());
    EXPECT_EQ(PictureIndex, -1);

    // OK only hid the window, so the same form comes back in the mode it was left in. Closing it,
    // as in the next test, gives a new one.
    ShowOptions();
    EXPECT_TRUE(options.Visible());
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    EXPECT_FALSE(options.Frame4.Visible());
}

TEST_F(LayoutTest, AWindowCreatedAgainStartsInTheFullLayoutWithItsStatesAtCreation)
{
    Form2& options = StartAndShowOptions();
    Click(options.Command2);
    // Moves the mode, both groups and a switch away from their first states, so that anything
    // carried over to the new window shows.
    options.Option1.SetValue(true);
    options.Option7.SetValue(true);
    options.Check45.SetValue(1);

    // Closing ends this form, so the reference must not be used afterwards. Events still pending
    // from it are run before Options is asked for again.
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
    // ElementsAre also demands that this was the only message.
    EXPECT_THAT(messages, ElementsAre("Sorvane 2.1\r\n\r\nWritten By: the Sorvane authors\r\n"
                                      "Email: none \r\nWeb Site: none \r\n"));
}

TEST_F(LayoutTest, ExitAsksFirstAndEndsTheProgramOnlyOnYes)
{
    Form2& options = StartAndShowOptions();
    // The reply must be set before the click, since the question is asked and answered while the
    // click is handled.
    answer = toolkit::vbNo;
    Click(options.Command5);
    EXPECT_THAT(messages, ElementsAre("Are you sure you want to Exit the Program?"));
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(options.Visible());

    answer = toolkit::vbYes;
    Click(options.Command5);
    EXPECT_EQ(ended, 1);
    // Each click asks anew; the No given before is not remembered.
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
        // The window system may report the new state only later, so the wait keeps the event loop
        // running until the form knows it is maximized.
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
    // The caption and the frame change with the click, but the window gets its size only once the
    // window system has restored it. Hence the wait here and not above.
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
    // The timer can fire only in a running event loop, so it closes the window after the click has
    // returned, unless the click's handler runs a loop itself. With the window as its context, it
    // is dropped if the window goes first.
    QTimer::singleShot(10, window, [&closed, window] {
        window->close(); // the close box
        closed = true;
    });

    Click(options.Command2);
    EXPECT_FALSE(closed) << "Show Options waited in an event loop of its own";
    // Waits for the form itself to be gone, not just for the close. From here on neither options
    // nor window may be used.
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
    // Follows with no wait between, so the restoring begun by the first click may still be under
    // way and its full size must be given up.
    Click(options.Command2);

    // The full size must never come, however long the window system takes.
    EXPECT_FALSE(QTest::qWaitFor([&] { return std::abs(options.Height() - 7455) <= Px(); }, 2500));
    EXPECT_EQ(options.Command2.Caption(), "Show Options");
    // Measured against whatever height the window ended with, since the test does not fix one.
    EXPECT_NEAR(options.File1.Height(), options.Height() - 1000, Px());
    EXPECT_NEAR(options.Command2.Top(), options.Height() - 1000, Px());
}
