// The next picture is decoded ahead, but what a step shows is always what a
// fresh load would show now.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "pictures/ReadAhead.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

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
    pictures::testing::WaitForReadAhead();

    QColor expected = Qt::blue;
    switch (GetParam().meanwhile) {
    case Meanwhile::Nothing:
        break;
    case Meanwhile::FileRewrittenWithItsOldTimes: {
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
        expected = Qt::yellow;
        break;
    }
    Click(viewer.CommandSkip);

    const QImage shown = Shown(viewer.Picture1);
    if (GetParam().meanwhile != Meanwhile::AutoSizeSwitchedOn)
        EXPECT_TRUE(Near(shown.pixelColor(10, 10), expected)) << shown.pixelColor(10, 10).name().toStdString();
    if (GetParam().meanwhile == Meanwhile::AutoSizeSwitchedOn) { // fitted whole, centred: full height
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
