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

// The names in a folder, without descending into subfolders. A folder that does not exist throws,
// which fails the test.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no set order. Sorting is by byte, so capitals come first: B.CR2,
    // b.JPG.xmp, b.jpg.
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
        // The RAW differs from the picture in the case of its stem, and the sidecar in that of the
        // extension it carries, so matching has to ignore case.
        WriteFile(Picture("B.CR2"), raw);
        WriteFile(Picture("b.JPG.xmp"), "<x:xmpmeta/>");
        // Made here because a sort goes into an existing folder; a folder that is already there,
        // such as a mounted card, is left as it is.
        fs::create_directories(into);
        return StartOnB(move, into);
    }
    // Compares bytes and not just names, so a file that came back cut short or swapped with
    // another fails too.
    void ExpectGroupAtHome()
    {
        EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
        EXPECT_EQ(ReadFile(Picture("B.CR2")), raw);
        EXPECT_EQ(ReadFile(Picture("b.JPG.xmp")), "<x:xmpmeta/>");
    }
    // The zero byte is added as a string of its own, since one inside the literal would end it
    // there. A test that wants another RAW assigns this before StartSorting, which writes it to
    // disk.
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
    // The line names the companions by extension in capitals, whatever their case on disk: .xmp
    // reads XMP.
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
    // The companions have to leave as well; a RAW left behind would show up here.
    EXPECT_THAT(Names(pictures), ElementsAre("a.jpg", "c.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg with CR2, XMP moved to Keep");

    // One key press undoes the whole group, not one file of it.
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
    // Differs from the RAW's name in case alone, so this needs a file system that tells the two
    // apart. The question below is about B.CR2, the exact name.
    WriteFile(Kept("b.cr2"), "another camera's b");
    WriteFile(Kept("B.CR2"), "someone else's RAW");
    // Set before the click, because the question is asked while the sort runs.
    answer = toolkit::vbYes;

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("A different B.CR2 is already in " + temp / "keep"
                                      + ". Keep both, naming this one b (2).CR2?"));
    // The three files share the stem b (2), so they still belong together: B.CR2 takes the
    // picture's small b, and b.JPG.xmp keeps its inner extension.
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b (2).CR2", "b (2).JPG.xmp", "b (2).jpg", "b.cr2"));
    EXPECT_EQ(ReadFile(Kept("b (2).CR2")), raw);
    EXPECT_EQ(ReadFile(Kept("B.CR2")), "someone else's RAW");
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg with CR2, XMP kept as b (2).jpg in Keep");

    Backspace(viewer);

    // Undo takes away what this sort brought; the two files that were there before stay.
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("B.CR2", "b.cr2"));
    ExpectGroupAtHome();
}

TEST_F(CompanionsSortTest, ACompanionThatDoesNotFitSortsNothingAndSaysWhich)
{
    // A small file system of its own, so the disk really fills up. Mounting can be refused on some
    // machines, and the test is then skipped rather than failed.
    const testsupport::Tmpfs card("size=1m");
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    const std::string into = card.path();
    // 3 << 20 is 3145728 bytes, three times what the card holds. It has to come before
    // StartSorting, which writes the RAW, and ExpectGroupAtHome later compares with the same
    // bytes.
    raw = testsupport::RandomBytes(3 << 20, 5);
    Form1& viewer = StartSorting(true, into);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("Cannot move to " + into + "/B.CR2: disk full. Nothing was sorted"));
    // The picture and its sidecar are small enough to fit, so an empty folder shows that nothing
    // of the group was left behind.
    EXPECT_THAT(Names(into), IsEmpty());
    ExpectGroupAtHome();
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

TEST_F(CompanionsSortTest, CompanionsFalseInTheSettingsFileSortsThePictureAlone)
{
    Form1& viewer = StartSorting(false, temp / "keep");
    // Written while the program is running, so the sort has to go by the file as it now stands.
    // The leading line break closes a last line without one, and the temporary stream is closed,
    // and so flushed, before the click.
    std::ofstream(SettingsFile(), std::ios::app) << "\n[sorting]\nCompanions=false\n";

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(Names(temp / "keep"), ElementsAre("b.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
}

// The pair travels from the RAW's side too: the JPEG beside it goes along, all or nothing, and comes back with it.
struct RawSideCase {
    const char* name;
    // Goes into Text2 as the filter of the list. With *.cr2 the JPEG is never listed, yet has to
    // travel with its RAW.
    const char* pattern;
    bool move;
};

void PrintTo(const RawSideCase& c, std::ostream* os) { *os << c.name; }

class RawSideTest : public SortFixture, public ::testing::WithParamInterface<RawSideCase> {};

TEST_P(RawSideTest, SortingTheRawTakesItsJpegTwinAndUndoBringsBoth)
{
    const RawSideCase& c = GetParam();
    const std::string raw = "II*" + std::string(1, '\0') + "a RAW";
    WriteFile(Picture("IMG_5952.CR2"), raw);
    MakePicture(Picture("IMG_5952.JPG"), 64, 48, Colour(1));
    WriteFile(Picture("IMG_5952.xmp"), "<x:xmpmeta/>");
    WriteFile(Picture("IMG_5999.CR2"), raw); // for the step after the sort
    // Kept before the sort, to compare with the copy and with what undo brings back.
    const std::string jpeg = testsupport::ReadFile(Picture("IMG_5952.JPG"));
    fs::create_directories(temp / "keep");
    SeedSettings({{"Text1", pictures}, {"Text2", c.pattern}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    if (c.move)
        Click(ShowOptions().Option7);
    Click(viewer.CommandSkip);
    // CR2 sorts before JPG, so the RAW is on show even where both are listed. The rest of the test
    // is about sorting from that side, hence the ASSERT.
    ASSERT_EQ(viewer.Picture1.Tag(), Picture("IMG_5952.CR2"));

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("IMG_5952.CR2", "IMG_5952.JPG", "IMG_5952.xmp"));
    EXPECT_EQ(ReadFile(Kept("IMG_5952.JPG")), jpeg);
    EXPECT_EQ(viewer.Picture1.OverlayLine(),
              std::string("IMG_5952.CR2 with JPG, XMP ") + (c.move ? "moved" : "copied") + " to Keep");
    if (c.move)
        EXPECT_THAT(Names(pictures), ElementsAre("IMG_5999.CR2"));

    CtrlZ(viewer);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Names(temp / "keep"), IsEmpty());
    // Copy and move end alike: undo removes the copies in one case and brings the files back in
    // the other.
    EXPECT_THAT(Names(pictures), ElementsAre("IMG_5952.CR2", "IMG_5952.JPG", "IMG_5952.xmp", "IMG_5999.CR2"));
    EXPECT_EQ(ReadFile(Picture("IMG_5952.JPG")), jpeg);
    EXPECT_EQ(ReadFile(Picture("IMG_5952.CR2")), raw);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RawSideTest,
                         ::testing::Values(RawSideCase{"CopyListedAlone", "*.cr2", false},
                                           RawSideCase{"MoveListedAlone", "*.cr2", true},
                                           RawSideCase{"MoveListedBesideItsJpeg", "*.jpg;*.cr2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// All or nothing: the twin's name taken by other bytes in the destination sorts neither.
TEST_F(CompanionsSortTest, ARawWhoseTwinsNameIsTakenMovesNothing)
{
    WriteFile(Picture("IMG_7.CR2"), "II*raw");
    // Plain text will do: whether a name is taken by a different file is a matter of bytes, not of
    // pictures.
    WriteFile(Picture("IMG_7.JPG"), "the twin");
    WriteFile(Picture("IMG_8.CR2"), "II*raw"); // for the step after the sort
    fs::create_directories(temp / "keep");
    WriteFile(Kept("IMG_7.JPG"), "another picture");
    // Declines to keep both, which leaves the sort nothing to do but stop.
    answer = toolkit::vbNo;
    SeedSettings({{"Text1", pictures}, {"Text2", "*.cr2"}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    Click(ShowOptions().Option7);
    Click(viewer.CommandSkip);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    // An ASSERT, because the next line reads messages[0].
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("A different IMG_7.JPG is already in"), std::string::npos) << messages[0];
    EXPECT_THAT(Names(temp / "keep"), ElementsAre("IMG_7.JPG"));
    EXPECT_EQ(ReadFile(Kept("IMG_7.JPG")), "another picture");
    // The RAW's own name was free in the destination, but it stays home with its twin.
    EXPECT_THAT(Names(pictures), ElementsAre("IMG_7.CR2", "IMG_7.JPG", "IMG_8.CR2"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("IMG_7.CR2"));
}
