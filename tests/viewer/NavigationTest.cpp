// Stepping through the Options window's file list from the viewer.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QWidget>
#include <QTest>
#include <gmock/gmock.h>

#include <cstdint>
#include <fstream>
#include <type_traits>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the viewer's step buttons and the Options window's file list, and checks that the shared
// PictureIndex, PicturePath, the picture box's Tag and the collected messages agree. A step moves
// the position even where no entry stands, while the picture changes only when an entry is found.
// Settings must be seeded before StartProgram, which restores the folder from them. The last tests
// leave stepping aside and compare the viewer's controls, caption and size with their design.
class NavigationTest : public FormsTest {
protected:
    // Ten pictures a0 .. a9 in the seeded folder, the program started.
    Form1& StartWithTenPictures()
    {
        std::vector<std::string> names;
        // Single digits keep the name order equal to the row order, so Entry(i) is row i. In plain
        // name order an a10 would come before a2 and break that.
        for (int i = 0; i < 10; ++i)
            names.push_back("a" + std::to_string(i) + ".jpg");
        MakePictures(pictures, names);
        SeedSettings({{"Text1", pictures}});
        return StartProgram();
    }
    std::string Entry(int i) const { return pictures + "/a" + std::to_string(i) + ".jpg"; }
};

TEST_F(NavigationTest, StartRestoresTheFolderIntoAHiddenOptionsWindowAndShowsNoPicture)
{
    Form1& viewer = StartWithTenPictures();

    ASSERT_TRUE(toolkit::Forms::Exists<Form2>());
    Form2& options = Options();
    EXPECT_FALSE(options.Visible());
    EXPECT_EQ(options.Text1.Text(), pictures);
    EXPECT_EQ(options.Text2.Text(), "*.jpg");
    EXPECT_EQ(options.File1.ListCount(), 10);
    EXPECT_TRUE(viewer.Picture1.GetPicture().Empty());
    EXPECT_EQ(viewer.Picture1.Tag(), "");
    // One before the first row, so that the first Next lands on row 0.
    EXPECT_EQ(PictureIndex, -1);
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(NavigationTest, FirstNextShowsTheFirstEntryAndTheNextOnesFollowInOrder)
{
    Form1& viewer = StartWithTenPictures();

    // From -1, click number i moves the position to i, which is also the row and the colour
    // expected. The colour is compared with Near because JPEG does not keep exact values.
    for (int i = 0; i < 3; ++i) {
        Click(viewer.CommandSkip);
        EXPECT_EQ(PictureIndex, i);
        EXPECT_EQ(PicturePath, Entry(i));
        EXPECT_EQ(viewer.Picture1.Tag(), Entry(i));
        EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(5, 5), Colour(i)));
    }
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(NavigationTest, StepsPastTheLastEntryShowPictureNotFoundAndKeepThePicture)
{
    Form1& viewer = StartWithTenPictures();
    // Setting the shared position stands in for nine clicks: Next adds one and shows row 9, the
    // last.
    PictureIndex = 8;
    Click(viewer.CommandSkip); // entry 9

    // The position goes 9, 10, 11 with one message for each step, and the box keeps row 9.
    Click(viewer.CommandSkip);
    Click(viewer.CommandSkip);
    EXPECT_EQ(PictureIndex, 11);
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(9));
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(5, 5), Colour(9)));

    // Back from 11 to 10 is still past the end and gives the third message. From 10 to 9 finds an
    // entry again and gives none.
    Click(viewer.Command2);
    Click(viewer.Command2);
    EXPECT_EQ(PictureIndex, 9);
    EXPECT_THAT(messages, ElementsAre("Picture not found", "Picture not found", "Picture not found"));
    EXPECT_EQ(PicturePath, Entry(9));
}

TEST_F(NavigationTest, PreviousFromTheFirstEntryShowsPictureNotFoundThenNextComesBack)
{
    Form1& viewer = StartWithTenPictures();
    // Previous goes from 1 to 0 and shows the first row; the one after it leaves the list at -1,
    // where a single Next is enough to return.
    PictureIndex = 1;
    Click(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(0));

    Click(viewer.Command2);
    EXPECT_EQ(PictureIndex, -1);
    EXPECT_THAT(messages, ElementsAre("Picture not found"));

    Click(viewer.CommandSkip);
    EXPECT_EQ(PictureIndex, 0);
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(0));
}

TEST_F(NavigationTest, AnEmptyFolderMovesThePositionAndReportsEveryStep)
{
    // No pictures are made here, so the restored folder lists nothing.
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();

    Click(viewer.CommandSkip);
    Click(viewer.CommandSkip);
    Click(viewer.Command2);

    // The position ran -1, 0, 1, 0. Row 0 does not exist either, so all three steps report, and
    // PicturePath is never filled.
    EXPECT_EQ(PictureIndex, 0);
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(PicturePath, "");
}

TEST_F(NavigationTest, ThePositionIsAThirtyTwoBitNumberThatIsNeverClamped)
{
    static_assert(std::is_same_v<decltype(PictureIndex), std::int32_t>);
    Form1& viewer = StartWithTenPictures();
    // Below -32768, the lowest 16-bit value, so a narrower position could not hold it.
    PictureIndex = -40000;
    Click(viewer.Command2);
    EXPECT_EQ(PictureIndex, -40001);
    // One below the largest 32-bit value, so the step lands exactly on the limit without
    // overflowing.
    PictureIndex = 2147483646;
    Click(viewer.CommandSkip);
    EXPECT_EQ(PictureIndex, 2147483647);
    EXPECT_THAT(messages, ElementsAre("Picture not found", "Picture not found"));
}

TEST_F(NavigationTest, ClickingAnEntryShowsThatEntryEveryTimeEvenWithinOneSecond)
{
    Form1& viewer = StartWithTenPictures();
    Form2& options = ShowOptions();

    // The rows go forward, back, onto the row already current, and to the first. The repeated 3
    // must leave position and Tag on row 3.
    for (int row : {3, 7, 3, 3, 0}) {
        ClickEntry(options.File1, row);
        EXPECT_EQ(PictureIndex, row);
        EXPECT_EQ(viewer.Picture1.Tag(), Entry(row));
    }
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(NavigationTest, TheKeyboardInTheFileListShowsTheEntryItMovesTo)
{
    Form1& viewer = StartWithTenPictures();
    Form2& options = ShowOptions();
    // Gives the list a current row, from which the Down key moves to 3.
    ClickEntry(options.File1, 2);

    QTest::keyClick(toolkit::NativeWidget(options.File1), Qt::Key_Down);

    EXPECT_EQ(PictureIndex, 3);
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(3));
}

// A phone's folder can hold more pictures than a 16-bit position reaches.
TEST_F(NavigationTest, EntriesPastPosition32767AreReachedByClickNextAndPrevious)
{
    // Makes 32770 files, rows 0 to 32769. Starting at 100000 gives every name six digits, so name
    // order is number order. The files are empty, so the test looks at the Tag, the position and
    // the messages, not at pixels.
    for (int i = 0; i <= 32769; ++i)
        std::ofstream(pictures + "/p" + std::to_string(100000 + i) + ".jpg");
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    auto entry = [&](int position) { return pictures + "/p" + std::to_string(100000 + position) + ".jpg"; };

    ClickEntry(options.File1, 32768);
    EXPECT_EQ(PictureIndex, 32768);
    EXPECT_EQ(viewer.Picture1.Tag(), entry(32768));
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), entry(32769));
    // Puts the position just above 32767, the 16-bit limit, so Previous crosses it downwards; the
    // Next below crosses it upwards again.
    PictureIndex = 32768;
    Click(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), entry(32767));
    PictureIndex = 32767;
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), entry(32768));
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(NavigationTest, ChangingTheFolderKeepsThePositionForTheNextStep)
{
    const std::string other = temp / "other";
    std::filesystem::create_directories(other);
    MakePictures(other, {"b0.jpg", "b1.jpg", "b2.jpg", "b3.jpg"});
    Form1& viewer = StartWithTenPictures();
    Click(viewer.CommandSkip);
    Click(viewer.CommandSkip);

    // The two steps left the position at 1. The new folder does not reset it, so the following
    // Next goes to row 2, b2.jpg, and not to b0.jpg.
    Retype(ShowOptions().Text1, other);
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(1)); // nothing is shown by the change itself
    Click(viewer.CommandSkip);

    EXPECT_EQ(viewer.Picture1.Tag(), other + "/b2.jpg");
}

TEST_F(NavigationTest, OkSetsThePositionBackSoNextShowsTheFirstEntry)
{
    Form1& viewer = StartWithTenPictures();
    Form2& options = ShowOptions();
    ClickEntry(options.File1, 7);

    // Hides the window and sets the position from 7 to -1 but leaves the picture, so row 7 stays
    // on show until the next step.
    Click(options.Command1);
    EXPECT_FALSE(options.Visible());
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(7));
    EXPECT_EQ(PictureIndex, -1);
    Click(viewer.CommandSkip);

    EXPECT_EQ(viewer.Picture1.Tag(), Entry(0));
}

TEST_F(NavigationTest, MenuShowsTheOptionsWindowAndBringsItBackAfterItsCloseBox)
{
    Form1& viewer = StartWithTenPictures();
    Form2& first = ShowOptions();
    EXPECT_TRUE(first.Visible());

    // Closing removes the form, unlike Command1, which only hides it. The reference first must not
    // be used after this.
    toolkit::NativeWidget(first)->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(toolkit::Forms::Exists<Form2>());

    // The next use creates it afresh, hidden, from the stored settings.
    Click(viewer.CommandSkip);
    ASSERT_TRUE(toolkit::Forms::Exists<Form2>());
    EXPECT_FALSE(Options().Visible());
    // The position was still -1, so the new window's list is read at row 0.
    EXPECT_EQ(viewer.Picture1.Tag(), Entry(0));
    EXPECT_TRUE(ShowOptions().Visible());
}

TEST_F(NavigationTest, ClosingTheViewerEndsTheProgramWithoutAQuestion)
{
    Form1& viewer = StartWithTenPictures();
    ShowOptions();

    // The Options window is still open here, and the program must end once all the same.
    toolkit::NativeWidget(viewer)->close();

    EXPECT_EQ(ended, 1);
    EXPECT_THAT(messages, IsEmpty());
}

// The viewer as it is made, before its first display pass sizes the box to the
// window and moves the bar to its bottom.
class ViewerDesignTest : public NavigationTest, public ::testing::WithParamInterface<DesignedControl> {};

TEST_P(ViewerDesignTest, EveryControlStandsAtItsPlaceWithItsCaption)
{
    const Form1& viewer = toolkit::Forms::Get<Form1>();
    ControlsByName controls = {{"Picture1", &viewer.Picture1}, {"Text1", &viewer.Text1},
                               {"Frame1", &viewer.Frame1},     {"Command3", &viewer.Command3},
                               {"Command2", &viewer.Command2}, {"CommandSkip", &viewer.CommandSkip}};
    // The keys must be spelled as in the case table below, "Command1(0)" to "Command1(4)".
    for (int i = 0; i < 5; ++i)
        controls["Command1(" + std::to_string(i) + ")"] = &viewer.Command1[i];
    ExpectAsDesigned(viewer, controls, GetParam());
}

constexpr auto Default = DesignedControl::Font::WindowDefault;

// Positions and sizes are in twips, and the buttons' positions count from Frame1's corner. The
// Move buttons start 1560 apart and are 1455 wide, which leaves gaps of 105; the last ends at
// 10680 + 1455 = 12135, inside the frame's 12255.
INSTANTIATE_TEST_SUITE_P(
    Viewer, ViewerDesignTest,
    ::testing::Values(DesignedControl{"Picture1", "window", 120, 120, 4815, 3495, nullptr, Default},
                      DesignedControl{"Text1", "window", 5400, 2760, 1215, 495, "Text1", Default, false},
                      DesignedControl{"Frame1", "window", 120, 6000, 12255, 255, "Frame1", Default},
                      DesignedControl{"Command3", "Frame1", 0, 0, 1335, 255, "Menu", Default},
                      DesignedControl{"Command2", "Frame1", 1440, 0, 1335, 255, "Previous", Default},
                      DesignedControl{"CommandSkip", "Frame1", 2880, 0, 1455, 255, "Next", Default},
                      DesignedControl{"Command1(0)", "Frame1", 4440, 0, 1455, 255, "Move", Default, false},
                      DesignedControl{"Command1(1)", "Frame1", 6000, 0, 1455, 255, "Move", Default, false},
                      DesignedControl{"Command1(2)", "Frame1", 7560, 0, 1455, 255, "Move", Default, false},
                      DesignedControl{"Command1(3)", "Frame1", 9120, 0, 1455, 255, "Move", Default, false},
                      DesignedControl{"Command1(4)", "Frame1", 10680, 0, 1455, 255, "Move", Default, false}),
    [](const auto& info) { return DesignedName(info.param); });

TEST_F(NavigationTest, TheViewerOpensWithItsCaptionAndInnerSize)
{
    const Form1& viewer = StartProgram();
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1");
    // The widget measures whole pixels, so the size in twips may be off by up to one pixel. At 15
    // twips a pixel, 12435 is 829 pixels.
    EXPECT_NEAR(toolkit::NativeWidget(viewer)->width() * toolkit::Screen::TwipsPerPixelX(), 12435,
                toolkit::Screen::TwipsPerPixelX());
    EXPECT_NEAR(toolkit::NativeWidget(viewer)->height() * toolkit::Screen::TwipsPerPixelY(), 6300,
                toolkit::Screen::TwipsPerPixelY());
}
