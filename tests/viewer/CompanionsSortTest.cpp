// A sorting button takes the picture's RAW, sidecars and edit file along,
// through the real buttons: copy, move, undo, keep both, a full destination,
// and the setting that keeps them at home.

#include "tests/viewer/SortFixture.h"

#include "tests/support/Files.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

class CompanionsSortTest : public SortFixture {
protected:
    // a to c, b.jpg with its B.CR2 and b.JPG.xmp; row 0 "Keep" into into; b.jpg on show.
    Form1& StartSorting(bool move, const std::string& into)
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
        WriteFile(Picture("B.CR2"), raw);
        WriteFile(Picture("b.JPG.xmp"), "<x:xmpmeta/>");
        fs::create_directories(into);
        return StartOnB(move, into);
    }
    void ExpectGroupAtHome()
    {
        EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
        EXPECT_EQ(ReadFile(Picture("B.CR2")), raw);
        EXPECT_EQ(ReadFile(Picture("b.JPG.xmp")), "<x:xmpmeta/>");
    }
    std::string raw = "II*" + std::string(1, '\0') + "a RAW of b";
};

TEST_F(CompanionsSortTest, SortButtonCopiesTheRawAndSidecarWithThePicture)
{
    Form1& viewer = StartSorting(false, temp / "keep");

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b.JPG.xmp", "b.jpg"));
    EXPECT_EQ(ReadFile(Kept("B.CR2")), raw);
    ExpectGroupAtHome();
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg with CR2, XMP copied to Keep");
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(CompanionsSortTest, MoveTakesTheGroupAlongAndUndoBringsItAllBack)
{
    Form1& viewer = StartSorting(true, temp / "keep");

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b.JPG.xmp", "b.jpg"));
    EXPECT_THAT(Names(pictures), ElementsAre("a.jpg", "c.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg with CR2, XMP moved to Keep");

    Backspace(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Names(temp / "keep"), IsEmpty());
    ExpectGroupAtHome();
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Undone: b.jpg back from Keep");
}

TEST_F(CompanionsSortTest, ACompanionsNameTakenAsksToKeepBothUnderOneNewStem)
{
    Form1& viewer = StartSorting(true, temp / "keep");
    WriteFile(Kept("b.cr2"), "another camera's b");
    WriteFile(Kept("B.CR2"), "someone else's RAW");
    answer = toolkit::vbYes;

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("A different B.CR2 is already in " + temp / "keep"
                                      + ". Keep both, naming this one b (2).CR2?"));
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b (2).CR2", "b (2).JPG.xmp", "b (2).jpg", "b.cr2"));
    EXPECT_EQ(ReadFile(Kept("b (2).CR2")), raw);
    EXPECT_EQ(ReadFile(Kept("B.CR2")), "someone else's RAW");
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg with CR2, XMP kept as b (2).jpg in Keep");

    Backspace(viewer);

    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b.cr2"));
    ExpectGroupAtHome();
}

TEST_F(CompanionsSortTest, ACompanionThatDoesNotFitSortsNothingAndSaysWhich)
{
    const testsupport::Tmpfs card("size=1m");
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    const std::string into = card.path();
    raw = testsupport::RandomBytes(3 << 20, 5);
    Form1& viewer = StartSorting(true, into);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("Cannot move to " + into + "/B.CR2: disk full. Nothing was sorted"));
    EXPECT_THAT(Names(into), IsEmpty());
    ExpectGroupAtHome();
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

TEST_F(CompanionsSortTest, CompanionsFalseInTheSettingsFileSortsThePictureAlone)
{
    Form1& viewer = StartSorting(false, temp / "keep");
    std::ofstream(SettingsFile(), std::ios::app) << "\n[sorting]\nCompanions=false\n";

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(Names(temp / "keep"), ElementsAre("b.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
}
