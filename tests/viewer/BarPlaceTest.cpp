// "Icon Location": the viewer's bar on the side the Options window names,
// at once and at every later pass, with the box beside it.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QWidget>

#include <ostream>

namespace {

// Where things stand, in twips; W and H are the window's outer size.
struct PlaceCase {
    const char* name;
    // A pointer to member lets the table name a button of the Options window before a Form2
    // exists; the test joins the two with options.*.
    toolkit::OptionButton Form2::*option;
    bool column;
    double barLeftFromRight; // 0: the bar's Left is 120
    bool barAtBottom;
    // The box is measured against the window, so one row serves at whatever size. At W 15000,
    // Right puts the bar at 15000 - 1685 = 13315 and ends the box at 120 + 13075 = 13195, a gap of
    // 120.
    double boxLeft, boxTop, boxLessWidth, boxLessHeight;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// The life tests pick rows by index (0 Bottom, 2 Left, 3 Right), so a new place belongs at the
// end.
const PlaceCase kPlaces[] = {
    {"Bottom", &Form2::Option4, false, 0, true, 120, 120, 350, 1000},
    {"Top", &Form2::Option1, false, 0, false, 120, 495, 350, 1040},
    {"Left", &Form2::Option2, true, 0, false, 1695, 120, 1925, 665},
    {"Right", &Form2::Option3, true, 1685, false, 120, 120, 1925, 665},
};

// The tolerance of the position checks: widgets sit on whole pixels, while a distance such as 800
// twips is 53.3 pixels at 15 twips each.
double Px() { return toolkit::Screen::TwipsPerPixelX(); }

class BarFixture : public FormsTest {
protected:
    Form1& Start()
    {
        // Pictures and settings are written before StartProgram, so the program finds the folder
        // and the sorting row when it comes up.
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp.str()}});
        return StartProgram();
    }
    static void ExpectPlaced(Form1& viewer, const PlaceCase& c)
    {
        // Read afresh at each call, so the same row can be checked again after a resize.
        const double W = viewer.Width(), H = viewer.Height();
        EXPECT_NEAR(viewer.Frame1.Left(), c.barLeftFromRight ? W - c.barLeftFromRight : 120, Px());
        EXPECT_NEAR(viewer.Frame1.Top(), c.barAtBottom ? H - 800 : 120, Px());
        EXPECT_NEAR(viewer.Frame1.Width(), c.column ? 1455 : 12255, Px());
        EXPECT_NEAR(viewer.Frame1.Height(), c.column ? 2880 : 255, Px());
        // In their order along the bar; the index gives the expected place in a row and in a
        // column alike.
        const toolkit::CommandButton* buttons[8] = {&viewer.Command3,    &viewer.Command2,    &viewer.CommandSkip,
                                                    &viewer.Command1[0], &viewer.Command1[1], &viewer.Command1[2],
                                                    &viewer.Command1[3], &viewer.Command1[4]};
        const double rowLefts[8] = {0, 1440, 2880, 4440, 6000, 7560, 9120, 10680};
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE("button " + std::to_string(i));
            EXPECT_NEAR(buttons[i]->Left(), c.column ? 0 : rowLefts[i], Px());
            // Places are relative to the bar. In a column the last button starts at 375 * 7 =
            // 2625, which leaves 255 of the bar's 2880.
            EXPECT_NEAR(buttons[i]->Top(), c.column ? 375 * i : 0, Px());
        }
        EXPECT_NEAR(viewer.Picture1.Left(), c.boxLeft, Px());
        EXPECT_NEAR(viewer.Picture1.Top(), c.boxTop, Px());
        EXPECT_NEAR(viewer.Picture1.Width(), W - c.boxLessWidth, Px());
        EXPECT_NEAR(viewer.Picture1.Height(), H - c.boxLessHeight, Px());
    }
};

class BarPlaceTest : public BarFixture, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(BarPlaceTest, TheBarMovesAtOnceAndStaysThereAtEveryPassInBothModes)
{
    Form1& viewer = Start();
    ResizeOuter(viewer, 1000, 600);
    Form2& options = ShowOptions();
    Click(options.Option2); // from another place, so that Bottom moves too
    Click(options.*GetParam().option);
    {
        SCOPED_TRACE("at once");
        ExpectPlaced(viewer, GetParam());
    }
    // A place worked out once, at the click, would pass the first check and fail here.
    ResizeOuter(viewer, 1100, 700);
    {
        SCOPED_TRACE("after a resize");
        ExpectPlaced(viewer, GetParam());
    }
    // Ticking the box is not itself a display pass, so the resize after it brings the auto-size
    // layout in.
    options.Check45.SetValue(1);
    ResizeOuter(viewer, 900, 650);
    {
        SCOPED_TRACE("in auto-size mode");
        ExpectPlaced(viewer, GetParam());
    }
    Click(viewer.CommandSkip);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Places, BarPlaceTest, ::testing::ValuesIn(kPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

class BarPlaceLifeTest : public BarFixture {};

TEST_F(BarPlaceLifeTest, ARecreatedOptionsWindowPutsTheBarBackAtTheBottom)
{
    Form1& viewer = Start();
    Click(ShowOptions().Option3);
    ExpectPlaced(viewer, kPlaces[3]);
    toolkit::NativeWidget(Options())->close();
    // Lets the events of the close run before the next pass asks for the window.
    QCoreApplication::processEvents();

    Click(viewer.CommandSkip); // a pass creates the window again

    // The choice of Right goes with the closed window: the new one starts with Option4 on, and the
    // bar has to agree with it.
    EXPECT_TRUE(Options().Option4.Value());
    ExpectPlaced(viewer, kPlaces[0]);
}

TEST_F(BarPlaceLifeTest, InAutoSizeModeTheBarComesBackFromASideToTheBottom)
{
    Form1& viewer = Start();
    Form2& options = ShowOptions();
    options.Check45.SetValue(1);
    Click(options.Option2);
    ExpectPlaced(viewer, kPlaces[2]);

    // No resize or step follows, so the click alone has to bring the bar back.
    Click(options.Option4);

    ExpectPlaced(viewer, kPlaces[0]);
}

TEST_F(BarPlaceLifeTest, EveryButtonOfTheColumnStillClicks)
{
    Form1& viewer = Start();
    Click(ShowOptions().Option2);
    // Stands on a.jpg, so that the next step lands on b.jpg wherever the start left the index.
    PictureIndex = 0;
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    Click(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.jpg");
    Click(viewer.Command1[0]);
    // The sort finishes after the click returns; without the wait the Tag could still be a.jpg.
    WaitForSorts(viewer);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_TRUE(messages.empty());
}

} // namespace
