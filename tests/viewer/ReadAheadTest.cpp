// The next picture is decoded ahead, but what a step shows is always what a
// fresh load would show now.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "pictures/PictureScheduler.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

// Tests reading ahead from two sides by clicking through a seeded folder and sampling the pixels
// of Picture1. ReadAheadTest lets b.jpg be decoded, changes one thing, and expects the next step
// to show the state after the change. ReadAheadAroundTest makes its change, lets the scheduler go
// idle again, and expects the step to count as one more hit. Both set PictureIndex to -1 so that
// the first click lands on entry 0.
enum class Meanwhile { Nothing, FileRewrittenWithItsOldTimes, AutoSizeSwitchedOn, WindowResized, FolderChanged };

struct AheadCase {
    const char* name;
    Meanwhile meanwhile;
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadTest : public FormsTest, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(ReadAheadTest, TheNextStepShowsWhatIsOnDiskInTheWindowAsItIsNow)
{
    MakePicture(pictures + "/a.jpg", 300, 200, Qt::red);
    MakePicture(pictures + "/b.jpg", 300, 200, Qt::blue, true);
    const std::string other = temp / "other";
    std::filesystem::create_directories(other);
    MakePicture(other + "/x.jpg", 300, 200, Qt::darkGray);
    MakePicture(other + "/y.jpg", 300, 200, Qt::yellow);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    PictureIndex = -1;
    Click(viewer.CommandSkip); // a.jpg; b.jpg is read ahead
    // Without this wait the change below could come before b.jpg is decoded, and the test would
    // pass without an outdated picture ever existing.
    pictures::testing::WaitUntilIdle();

    QColor expected = Qt::blue;
    switch (GetParam().meanwhile) {
    case Meanwhile::Nothing:
        break;
    case Meanwhile::FileRewrittenWithItsOldTimes: {
        // Read before the rewrite, which gives the file new times. utimensat then puts access and
        // modification time back, in that array order, so neither can tell green from blue; the
        // status-change time still moves.
        struct stat before;
        ASSERT_EQ(stat((pictures + "/b.jpg").c_str(), &before), 0);
        MakePicture(pictures + "/b.jpg", 300, 200, Qt::green);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, (pictures + "/b.jpg").c_str(), times, 0), 0);
        expected = Qt::green;
        break;
    }
    case Meanwhile::AutoSizeSwitchedOn:
        Options().Check45.SetValue(1);
        break;
    case Meanwhile::WindowResized:
        ResizeOuter(viewer, 500, 300);
        break;
    case Meanwhile::FolderChanged:
        Options().Text1.SetText(other);
        Settle();
        // The step goes from entry 0 to entry 1 of the new list, x.jpg then y.jpg, so yellow is
        // due and not dark grey.
        expected = Qt::yellow;
        break;
    }
    Click(viewer.CommandSkip);

    const QImage shown = Shown(viewer.Picture1);
    // A fitted picture is centred and may leave a margin at 10, 10, so that case is judged around
    // the middle instead.
    if (GetParam().meanwhile != Meanwhile::AutoSizeSwitchedOn)
        EXPECT_TRUE(Near(shown.pixelColor(10, 10), expected)) << shown.pixelColor(10, 10).name().toStdString();
    if (GetParam().meanwhile == Meanwhile::AutoSizeSwitchedOn) { // fitted whole, centred: full height
        // Centring puts the picture's middle on the box's middle at whatever scale, so 10 pixels
        // left of it near the top is blue and 10 right of it near the bottom is in the yellow
        // quadrant.
        EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2 - 10, 10), Qt::blue));
        EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2 + 10, shown.height() - 3), Qt::yellow));
    } else if (GetParam().meanwhile != Meanwhile::FolderChanged && expected == QColor(Qt::blue))
        EXPECT_TRUE(Near(shown.pixelColor(160, 110), Qt::yellow)); // own size: the quadrant at 150, 100
}

INSTANTIATE_TEST_SUITE_P(Steps, ReadAheadTest,
                         ::testing::Values(AheadCase{"NothingChanged", Meanwhile::Nothing},
                                           AheadCase{"FileRewrittenWithItsOldTimes", Meanwhile::FileRewrittenWithItsOldTimes},
                                           AheadCase{"AutoSizeSwitchedOn", Meanwhile::AutoSizeSwitchedOn},
                                           AheadCase{"WindowResized", Meanwhile::WindowResized},
                                           AheadCase{"FolderChanged", Meanwhile::FolderChanged}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the user does before the step, and the step.
enum class Before { Nothing, AutoSizeTicked, FolderChanged, PatternChanged };
enum class Then { Next, Previous };

struct AroundCase {
    const char* name;
    bool autoSize;
    Before before;
    Then then;
    int expectedColour; ///< Colour(i) of the picture the step shows
};

void PrintTo(const AroundCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadAroundTest : public FormsTest, public ::testing::WithParamInterface<AroundCase> {};

// After a look at the third picture, the step finds its picture decoded,
// in the mode and box it shows it in.
TEST_P(ReadAheadAroundTest, TheStepFindsItsPictureReadAhead)
{
    const AroundCase& c = GetParam();
    MakePictures(pictures, {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg", "q1.png", "q2.png", "q3.png", "q4.png"});
    const std::string other = temp / "other";
    std::filesystem::create_directories(other);
    MakePictures(other, {"o1.jpg", "o2.jpg", "o3.jpg", "o4.jpg", "o5.jpg", "o6.jpg", "o7.jpg"});
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Options().Check45.SetValue(c.autoSize ? 1 : 0);
    PictureIndex = -1;
    // From -1, three clicks reach entries 0, 1 and 2, so p3.jpg is on show with a neighbour on
    // either side.
    for (int i = 0; i < 3; ++i) {
        Click(viewer.CommandSkip);
        pictures::testing::WaitUntilIdle();
    }
    switch (c.before) {
    case Before::Nothing: break;
    case Before::AutoSizeTicked: Options().Check45.SetValue(1); break;
    case Before::FolderChanged:
        Options().Text1.SetText(other);
        Settle();
        break;
    case Before::PatternChanged: Options().Text2.SetText("*.png"); break;
    }
    // Events the change left pending run first, so that the wait covers any decoding they start.
    QCoreApplication::processEvents();
    pictures::testing::WaitUntilIdle();
    // Taken once idle, so that only the step below counts; a step that finds nothing decoded
    // leaves the number unchanged and fails.
    const int hits = pictures::testing::Counts().hits;

    Click(c.then == Then::Next ? viewer.CommandSkip : viewer.Command2);

    EXPECT_EQ(pictures::testing::Counts().hits, hits + 1);
    const QImage shown = Shown(viewer.Picture1);
    const bool fitted = c.autoSize || c.before == Before::AutoSizeTicked;
    // Own size from the top-left corner; fitted, centred and reaching two
    // opposite edges of the box.
    const QPoint inside = fitted ? QPoint(shown.width() / 2, shown.height() / 2) : QPoint(10, 10);
    EXPECT_TRUE(Near(shown.pixelColor(inside), Colour(c.expectedColour))) << shown.pixelColor(inside).name().toStdString();
    // A fitted picture touches either the left and right edges or the top and bottom ones, so the
    // middles of the right and bottom edges are both tried. One at its own size must touch
    // neither, hence the comparison with fitted.
    const bool reachesAnEdge = Near(shown.pixelColor(shown.width() - 3, shown.height() / 2), Colour(c.expectedColour)) ||
                               Near(shown.pixelColor(shown.width() / 2, shown.height() - 3), Colour(c.expectedColour));
    EXPECT_EQ(reachesAnEdge, fitted);
}

// Entry 2 is on show, so Next expects 3 and Previous 1. The index outlives a change of list: entry
// 3 of the other folder is o4.jpg, again colour 3. With *.png the list is q1 to q4 and entry 3 is
// q4.png, ninth in the MakePictures call, hence colour 8.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReadAheadAroundTest,
    ::testing::Values(AroundCase{"NextAtOwnSize", false, Before::Nothing, Then::Next, 3},
                      AroundCase{"PreviousAtOwnSize", false, Before::Nothing, Then::Previous, 1},
                      AroundCase{"NextStretched", true, Before::Nothing, Then::Next, 3},
                      AroundCase{"PreviousStretched", true, Before::Nothing, Then::Previous, 1},
                      AroundCase{"NextAfterTickingAutoSize", false, Before::AutoSizeTicked, Then::Next, 3},
                      AroundCase{"NextAfterChangingTheFolder", false, Before::FolderChanged, Then::Next, 3},
                      AroundCase{"NextAfterChangingThePattern", false, Before::PatternChanged, Then::Next, 8}),
    [](const auto& info) { return std::string(info.param.name); });
