// The sorting buttons: one click copies the picture on show and moves on.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QWidget>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using testsupport::ReadFile;

// Clicks the viewer's sorting buttons and checks the outcome both on disk and on screen. A test
// builds its folders and seeds the settings before the program starts, steps to a picture if it
// needs one, clicks a button of Command1 and calls WaitForSorts before it looks at anything. The
// Tag of Picture1 and PictureIndex then tell whether the viewer stepped on, and messages holds
// what the user was told. SortOutcomeTest runs one such click over a table of destinations; the
// single tests cover orders of events that a table row cannot express.
class SortingTest : public FormsTest {
protected:
    // Three pictures; row 0 is "Keep" into folder, the second picture is on show.
    Form1& StartSorting(const std::string& folder)
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
        // The settings must be in place before StartProgram. The two "-0" entries are the name and
        // the folder behind Command1[0].
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", folder}});
        Form1& viewer = StartProgram();
        // PictureIndex starts at -1, so two steps go to 0 and then 1: b.jpg is on show, with a
        // picture left on either side of it.
        Click(viewer.CommandSkip);
        Click(viewer.CommandSkip);
        return viewer;
    }
    std::string Picture(const std::string& name) const { return pictures + "/" + name; }
};

// What stands at keep/b.jpg before the click: the same bytes count as already sorted, other bytes
// must survive.
enum class Before { Nothing, SameBytes, OtherBytes };

// One row of the table. The name becomes part of the test's name, so it must be unique and hold no
// spaces; message is compared only when advances is false.
struct SortCase {
    const char* name;
    const char* folder; // relative to the test's temp folder when it starts with "@"
    Before before;
    bool advances;
    const char* message; // "" for none; "@" stands for the target path, "#" for the folder
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortOutcomeTest : public SortingTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(SortOutcomeTest, AClickCopiesOrSaysWhyAndStepsOnOnlyAfterACopy)
{
    const SortCase& c = GetParam();
    std::string folder = c.folder;
    // With a temp folder of /tmp/x, "@/keep" becomes /tmp/x/keep. The values "", "keep" and
    // "~/keep" reach the settings as written, since refusing them is what those rows check.
    if (!folder.empty() && folder[0] == '@')
        folder = temp.str() + folder.substr(1);
    // Made for every row, so that a file can be planted at target whichever folder the button
    // names.
    fs::create_directories(temp / "keep");
    const std::string target = temp / "keep/b.jpg";
    Form1& viewer = StartSorting(folder);
    // Read before the click, so that a sort that altered its source would show up below.
    const std::string original = ReadFile(Picture("b.jpg"));
    if (c.before == Before::SameBytes)
        std::ofstream(target, std::ios::binary) << original;
    if (c.before == Before::OtherBytes)
        std::ofstream(target, std::ios::binary) << "someone else's picture";
    // Taken after planting and before the click; rows that must not write to target compare it
    // with this at the end.
    const std::string standing = ReadFile(target);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_EQ(ReadFile(Picture("b.jpg")), original) << "the source is never changed";
    if (c.advances) {
        EXPECT_THAT(messages, IsEmpty());
        EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    } else {
        // An ASSERT, because messages[0] below needs an entry to exist.
        ASSERT_EQ(messages.size(), 1u);
        // The placeholders are filled in here because the temp folder is known only at run time:
        // "Cannot copy to @: no such folder" becomes "Cannot copy to /tmp/x/nowhere/b.jpg: no such
        // folder". A message with neither sign stays as it is.
        std::string expected = c.message;
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, folder + "/b.jpg");
        if (const auto at = expected.find('#'); at != std::string::npos)
            expected.replace(at, 1, folder);
        EXPECT_EQ(messages[0], expected);
        EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
        EXPECT_EQ(PictureIndex, 1);
    }
    // Only the rows that make a new copy come here. SameBytesAlreadyThere also advances, but takes
    // the other branch, where target must still hold what was planted.
    if (c.before == Before::Nothing && c.advances)
        EXPECT_EQ(ReadFile(folder + "/b.jpg"), original);
    else
        EXPECT_EQ(ReadFile(target), standing) << "what stood there is untouched";
}

// The question about keeping both counts as that row's message. The last function turns each row's
// name into the end of its test name, so a failure points at the row.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SortOutcomeTest,
    ::testing::Values(
        SortCase{"Copied", "@/keep", Before::Nothing, true, ""},
        SortCase{"FolderEndingInASlash", "@/keep/", Before::Nothing, true, ""},
        SortCase{"SameBytesAlreadyThere", "@/keep", Before::SameBytes, true, ""},
        SortCase{"DifferentFileThereAndNoToKeepingBoth", "@/keep", Before::OtherBytes, false,
                 "A different b.jpg is already in #. Keep both, naming this one b (2).jpg?"},
        SortCase{"MissingFolder", "@/nowhere", Before::Nothing, false, "Cannot copy to @: no such folder"},
        SortCase{"EmptyFolder", "", Before::Nothing, false, "No destination folder is set for Keep"},
        SortCase{"RelativeFolder", "keep", Before::Nothing, false,
                 "The destination folder for Keep must be a full path"},
        SortCase{"HomeRelativeFolder", "~/keep", Before::Nothing, false,
                 "The destination folder for Keep must be a full path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SortingTest, TheMissingFolderIsNeverCreated)
{
    // The folder is named in the settings but not made here, so if it exists after the click, the
    // sort created it.
    Form1& viewer = StartSorting(temp / "nowhere");
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

TEST_F(SortingTest, SortingIntoThePicturesOwnFolderCountsAsDone)
{
    // Source and destination are one and the same file, b.jpg; that must bring up no question
    // about a file already there.
    Form1& viewer = StartSorting(pictures);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(SortingTest, AClickBeforeAnyPictureIsShownIsReportedAndDoesNotStep)
{
    fs::create_directories(temp / "keep");
    MakePictures(pictures, {"a.jpg", "b.jpg"});
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    // No step follows the start, so PictureIndex is still -1. The destination is valid, which
    // leaves the lack of a picture as the reason for the message.
    Form1& viewer = StartProgram();

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(PictureIndex, -1);
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
}

TEST_F(SortingTest, SortingTheLastPictureCopiesItThenSaysPictureNotFound)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting(temp / "keep");
    Click(viewer.CommandSkip); // c.jpg, the last

    // The copy succeeds, and the step after it goes from index 2 to 3, where the list has nothing;
    // c.jpg therefore stays on show.
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_TRUE(fs::exists(temp / "keep/c.jpg"));
    EXPECT_THAT(messages, ElementsAre("Picture not found"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(SortingTest, AfterAFailedCopyTheSamePictureGoesToTheNextButtonClicked)
{
    fs::create_directories(temp / "family");
    Form1& viewer = StartSorting(temp / "nowhere");
    Form2& options = ShowOptions();
    // The second button gets its name and folder while the program runs; the first keeps pointing
    // at a folder that does not exist.
    Type(options.TextMoveName[1], "Family");
    options.TextMove[1].SetText(temp / "family");

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    Click(viewer.Command1[1]);
    WaitForSorts(viewer);

    // One message for the two clicks: the first failed, the second did not. Had the failure
    // stepped on, c.jpg would have gone to family instead of b.jpg.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(fs::exists(temp / "family/b.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(SortingTest, AChangedFolderCountsFromTheVeryNextClick)
{
    fs::create_directories(temp / "first");
    fs::create_directories(temp / "second");
    Form1& viewer = StartSorting(temp / "first");

    // The new folder is only typed, with no OK clicked, while the settings were seeded with the
    // first one.
    Retype(ShowOptions().TextMove[0], temp / "second");
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_TRUE(fs::exists(temp / "second/b.jpg"));
    EXPECT_FALSE(fs::exists(temp / "first/b.jpg"));
}

TEST_F(SortingTest, WithTheOptionsWindowClosedTheStoredFolderIsUsed)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting(temp / "keep");
    toolkit::NativeWidget(ShowOptions())->close();
    // Lets the close be fully handled before the click, so that the sort runs without the window.
    QCoreApplication::processEvents();

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_TRUE(fs::exists(temp / "keep/b.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(SortingTest, APictureWhoseNameIsNotTextIsCopiedUnderItsOwnBytes)
{
    fs::create_directories(temp / "keep");
    // Not valid UTF-8: 0xC9 opens a two-byte sequence, but the letter t follows it. A detour
    // through decoded text would lose these bytes and miss the file.
    const std::string name = "\xc9t\xe9.jpg";
    MakePicture(pictures + "/" + name, 20, 20, Qt::red);
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    PictureIndex = -1;
    Click(viewer.CommandSkip);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_EQ(ReadFile(temp / "keep/" + name), ReadFile(pictures + "/" + name));
}

TEST_F(SortingTest, ThePictureOnShowIsCopiedNotAnotherPutUnderItsNameMeanwhile)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting(temp / "keep");
    // On show: its pixels are in, from the file as it was.
    ASSERT_TRUE(WaitForPixels(viewer.Picture1));
    // Made beside the pictures and then renamed over b.jpg, so the name passes to a different,
    // complete file in one step.
    MakePicture(temp / "other.jpg", 64, 64, Qt::magenta);
    fs::rename(temp / "other.jpg", Picture("b.jpg"));
    const std::string other = ReadFile(Picture("b.jpg"));

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("b.jpg changed since it was shown"));
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(4, 4), Qt::magenta)) << "shown again as it is now";

    // Now on show, the new picture is the one a click copies.
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    // Still the one message of the first click; the second click copied without complaint.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(ReadFile(temp / "keep/b.jpg"), other);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(SortingTest, ThePictureOnShowIsCopiedAlsoInAutoSizeMode)
{
    fs::create_directories(temp / "keep");
    MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    Options().Check45.SetValue(1);
    Click(viewer.CommandSkip);
    ASSERT_TRUE(WaitForPixels(viewer.Picture1));
    // Unlike a replacement by rename, this grows the very file that was shown, after its pixels
    // came in. The picture data at its start is untouched, so it can still be shown and sorted
    // afterwards.
    std::ofstream(Picture("a.jpg"), std::ios::app) << "appended";

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("a.jpg changed since it was shown"));
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    // Shown again from memory at once, then as it is now once a worker finds it changed.
    ASSERT_TRUE(WaitForPixels(viewer.Picture1));

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(fs::exists(temp / "keep/a.jpg"));
}
