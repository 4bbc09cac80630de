// The viewer's title tells which picture of how many is on show and where it
// has already gone; the file list's highlight follows it.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class TitleTest : public FormsTest {
protected:
    Form1& StartWithFivePictures(std::map<std::string, std::string> more = {})
    {
        MakePictures(pictures, {"IMG_1.JPG", "IMG_2.JPG", "IMG_10.JPG", "x.JPG", "y.JPG"});
        more["Text1"] = pictures;
        more["Text2"] = "*.jpg";
        SeedSettings(more);
        return StartProgram();
    }
    // A copy of the picture, or a file of another size under its name.
    void PlaceIn(const std::string& folder, const std::string& name, bool sameSize)
    {
        fs::create_directories(folder);
        if (sameSize)
            fs::copy_file(pictures + "/" + name, folder + "/" + name, fs::copy_options::overwrite_existing);
        else
            std::ofstream(folder + "/" + name) << "another picture";
    }
};

TEST_F(TitleTest, TheTitleIsTheProgramsUntilAPictureIsShownThenNamesItAndItsPlace)
{
    Form1& viewer = StartWithFivePictures();
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1");

    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_1.JPG (1 of 5)");
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_10.JPG (3 of 5)");
    Click(viewer.Command2);
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_2.JPG (2 of 5)");

    PictureIndex = 4;
    Click(viewer.CommandSkip); // "Picture not found": nothing new on show
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_2.JPG (2 of 5)");
}

TEST_F(TitleTest, TheCountIsTheFileListsAtEachPass)
{
    Form1& viewer = StartWithFivePictures();
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    Options().Text2.SetText("IMG*");

    ResizeOuter(viewer, 900, 500);

    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_1.JPG (1 of 3)");
}

TEST_F(TitleTest, DestinationsHoldingAFileOfThatNameAndSizeAreNamedInButtonOrder)
{
    const std::string keep = temp / "keep", family = temp / "family", other = temp / "other",
                      unnamed = temp / "unnamed";
    Form1& viewer = StartWithFivePictures({{"TextMoveName-0", "Keep"}, {"TextMove-0", keep},
                                           {"TextMoveName-2", "Other"}, {"TextMove-2", other},
                                           {"TextMoveName-3", "Family"}, {"TextMove-3", family},
                                           {"TextMove-4", unnamed}});
    PlaceIn(family, "IMG_1.JPG", true);
    PlaceIn(keep, "IMG_1.JPG", true);
    PlaceIn(other, "IMG_1.JPG", false); // same name, another picture
    PlaceIn(unnamed, "IMG_1.JPG", true); // no button, so nowhere the user sorts to

    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_1.JPG (1 of 5) \u00b7 in Keep, Family");
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_2.JPG (2 of 5)");
}

TEST_F(TitleTest, APictureJustSortedShowsWhereItWentWhenSteppedBackTo)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartWithFivePictures({{"TextMoveName-1", "Keep"}, {"TextMove-1", temp / "keep"}});
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread

    Click(viewer.Command1[1]);
    WaitForSorts(viewer);
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_2.JPG (2 of 5)");
    Click(viewer.Command2);

    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_1.JPG (1 of 5) \u00b7 in Keep");
}

TEST_F(TitleTest, TheFileListHighlightsTheEntryOnShowWithoutAClick)
{
    Form1& viewer = StartWithFivePictures();
    Form2& options = ShowOptions();
    int clicks = 0;
    const auto click = options.File1.Click;
    options.File1.Click = [&] {
        ++clicks;
        click();
    };

    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(options.File1.ListIndex(), 0);
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    EXPECT_EQ(options.File1.ListIndex(), 2);
    Click(viewer.Command2);
    EXPECT_EQ(options.File1.ListIndex(), 1);
    EXPECT_EQ(PictureIndex, 1);
    EXPECT_EQ(clicks, 0);

    PictureIndex = 4;
    Click(viewer.CommandSkip); // nothing at 5: the highlight stays on what is shown
    EXPECT_EQ(options.File1.ListIndex(), 1);
    EXPECT_THAT(messages, ElementsAre("Picture not found"));

    ClickEntry(options.File1, 3); // the user's click still works as before
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/x.JPG");
    EXPECT_EQ(options.File1.ListIndex(), 3);
}

TEST_F(TitleTest, TheMarksNameTheCompanionsThatWentAlong)
{
    const std::string keep = temp / "keep", family = temp / "family";
    fs::create_directories(keep);
    std::ofstream(pictures + "/IMG_1.cr2") << "raw bytes";
    std::ofstream(pictures + "/IMG_1.xmp") << "<x:xmpmeta/>";
    Form1& viewer = StartWithFivePictures({{"TextMoveName-0", "Keep"}, {"TextMove-0", keep},
                                           {"TextMoveName-1", "Family"}, {"TextMove-1", family}});
    Click(viewer.CommandSkip);
    WaitForSorts(viewer); // the marks come off the window's thread
    Click(viewer.Command1[0]); // IMG_1.JPG with CR2, XMP copied to Keep
    WaitForSorts(viewer);
    PlaceIn(family, "IMG_1.JPG", true); // the picture alone

    Click(viewer.Command2);
    WaitForSorts(viewer);

    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_1.JPG (1 of 5) \u00b7 in Keep (with CR2, XMP), Family");
}

enum class Doing { SortLast, MoveLast, PastTheEndAndResize, OkAndResize, MoveEveryOne };

struct PlaceCase {
    const char* name;
    Doing doing;
    const char* title;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class TitlePlaceTest : public TitleTest, public ::testing::WithParamInterface<PlaceCase> {};

// The place is the picture on show's in the list as it is now, never a
// count of steps; a picture the list no longer holds is named alone.
TEST_P(TitlePlaceTest, ThePlaceIsThatOfThePictureOnShowInTheListAsItIsNow)
{
    const PlaceCase& c = GetParam();
    const std::string keep = temp / "keep";
    fs::create_directories(keep);
    Form1& viewer = StartWithFivePictures({{"TextMoveName-0", "Keep"}, {"TextMove-0", keep}});
    const bool move = c.doing == Doing::MoveLast || c.doing == Doing::MoveEveryOne;
    if (move)
        Click(ShowOptions().Option7);
    PictureIndex = c.doing == Doing::OkAndResize ? 2 : c.doing == Doing::MoveEveryOne ? -1 : 3;
    Click(viewer.CommandSkip);

    switch (c.doing) {
    case Doing::SortLast:
    case Doing::MoveLast: Click(viewer.Command1[0]); break;
    case Doing::PastTheEndAndResize:
        Click(viewer.CommandSkip);
        Click(viewer.CommandSkip);
        ResizeOuter(viewer, 900, 500);
        break;
    case Doing::OkAndResize:
        Click(ShowOptions().Command1);
        ResizeOuter(viewer, 900, 500);
        break;
    case Doing::MoveEveryOne:
        for (int i = 0; i < 5; ++i)
            Click(viewer.Command1[0]);
        break;
    }
    WaitForSorts(viewer);

    EXPECT_EQ(viewer.Caption(), std::string("Sorvane 2.1 \u2014 ") + c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Places, TitlePlaceTest,
    ::testing::Values(PlaceCase{"SortingTheLastPicture", Doing::SortLast, "y.JPG (5 of 5) \u00b7 in Keep"},
                      PlaceCase{"MovingTheLastPicture", Doing::MoveLast, "y.JPG"},
                      PlaceCase{"StepsPastTheEndAndAResize", Doing::PastTheEndAndResize, "y.JPG (5 of 5)"},
                      PlaceCase{"OkAndAResize", Doing::OkAndResize, "x.JPG (4 of 5)"},
                      PlaceCase{"EveryPictureMovedOut", Doing::MoveEveryOne, "y.JPG"}),
    [](const auto& info) { return std::string(info.param.name); });
