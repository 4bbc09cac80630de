// A disk that stops answering (a FUSE mount whose server is stopped, as a
// network share gone away) never holds the window: steps, the Options
// window and closing go on, and what waits for that disk comes once it
// answers. Should the window wait on it, the mount resumes by itself after
// a while and the test says so.

#include "tests/support/FormsFixture.h"
#include "tests/support/FuseMount.h"

#include "app/State.h"
#include "options/Form2.h"
#include "pictures/PictureScheduler.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QAbstractItemModel>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <gmock/gmock.h>

#include <filesystem>

using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

class StoppedDiskTest : public FormsTest {
protected:
    void SetUp() override
    {
        FormsTest::SetUp();
        if (!disk.mounted())
            GTEST_SKIP() << disk.error();
    }
    void TearDown() override
    {
        disk.Resume();
        FormsTest::TearDown();
    }
    // A click and keys that do not wait for folders to answer, as a person does not.
    static void Press(const toolkit::Control& control)
    {
        QTest::mouseClick(toolkit::NativeWidget(control), Qt::LeftButton);
    }
    static void TypeOver(const toolkit::TextBox& box, const std::string& text)
    {
        auto* edit = static_cast<QLineEdit*>(toolkit::NativeWidget(box));
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromStdString(text));
    }
    static std::string FirstRow(const toolkit::FileListBox& list)
    {
        const QAbstractItemModel* model = static_cast<QListView*>(toolkit::NativeWidget(list))->model();
        return model->rowCount() ? model->index(0, 0).data().toString().toStdString() : std::string();
    }

    testsupport::ExfatMount disk;
};

TEST_F(StoppedDiskTest, ADestinationThatStopsAnsweringHoldsNoStepAndItsMarkComesOnceItAnswers)
{
    MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
    const std::string keep = disk.path() + "/keep";
    fs::create_directories(keep);
    fs::copy_file(pictures + "/b.jpg", keep + "/b.jpg");
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", keep}});
    Form1& viewer = StartProgram();
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    Press(viewer.CommandSkip);
    Press(viewer.CommandSkip);
    Press(viewer.Command1[0]); // b.jpg into the stopped disk: c.jpg on show at once
    Press(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 b.jpg (2 of 3)") << "a mark came from a disk that answers nothing";
    toolkit::NativeWidget(viewer)->close();
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Closing once the sorts under way have finished");
    EXPECT_EQ(ended, 0);

    disk.Resume();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == 1; }, 20000)) << "the sort never finished";
    EXPECT_FALSE(disk.rescued()) << "the window waited for the stopped disk";
    EXPECT_THAT(messages, ElementsAre()) << "the same picture there counts as done";
}

TEST_F(StoppedDiskTest, APictureFolderThatStopsAnsweringSaysSoAndListsNothingOfTheFolderBefore)
{
    MakePictures(pictures, {"here.jpg"});
    const std::string card = disk.path() + "/DCIM";
    fs::create_directories(card);
    MakePictures(card, {"IMG_1.jpg", "IMG_2.jpg"});
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    TypeOver(options.Text1, card);
    EXPECT_EQ(options.File1.ListCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return FirstRow(options.File1) == "Reading " + card + "\u2026"; }, 5000))
        << FirstRow(options.File1);
    PictureIndex = -1;
    Press(viewer.CommandSkip); // waits for the list, not the window
    EXPECT_EQ(viewer.Picture1.Tag(), "") << "a picture of the folder before showed";
    Press(options.Command2); // Hide Options answers too
    EXPECT_EQ(options.Command2.Caption(), "Show Options");

    disk.Resume();
    Settle();
    EXPECT_FALSE(disk.rescued()) << "the window waited for the stopped disk";
    EXPECT_EQ(options.File1.ListCount(), 2);
    EXPECT_EQ(viewer.Picture1.Tag(), card + "/IMG_1.jpg") << "the step waited for the list and showed its first entry";
    EXPECT_THAT(messages, ElementsAre());
}

TEST_F(StoppedDiskTest, TheWindowComesUpAndAnswersWithItsStoredFolderOnADiskThatStoppedAnswering)
{
    const std::string card = disk.path() + "/DCIM";
    fs::create_directories(card);
    MakePictures(card, {"IMG_1.jpg", "IMG_2.jpg"});
    SeedSettings({{"Text1", card}});
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    Form1& viewer = toolkit::Forms::Get<Form1>();
    viewer.Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(toolkit::NativeWidget(viewer)));
    Press(viewer.CommandSkip);
    Press(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), "");

    disk.Resume();
    Settle();
    EXPECT_FALSE(disk.rescued()) << "the start waited for the stopped disk";
    EXPECT_EQ(viewer.Picture1.Tag(), card + "/IMG_2.jpg") << "both steps, once the list came";
    EXPECT_THAT(messages, ElementsAre());
}

// The picture itself is on the disk that stopped: the step names it at once,
// the box says it is loading, and the pixels come once the disk answers.
TEST_F(StoppedDiskTest, AStepOntoAPictureOfADiskThatStoppedNamesItAtOnceAndShowsItOnceItAnswers)
{
    const std::string card = disk.path() + "/DCIM";
    fs::create_directories(card);
    MakePictures(card, {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"});
    SeedSettings({{"Text1", card}});
    Form1& viewer = StartProgram();
    pictures::PictureScheduler::Shared().SetReadAhead(false); // nothing of the card read before it stops
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    Press(viewer.CommandSkip);
    Press(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), card + "/IMG_2.jpg");
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_2.jpg (2 of 3)");
    EXPECT_EQ(viewer.Picture1.PrintedText(), "Loading IMG_2.jpg\u2026");
    ResizeOuter(viewer, 700, 400);
    Press(viewer.Command3);
    EXPECT_TRUE(Options().Visible());

    disk.Resume();
    EXPECT_TRUE(WaitForPixels(viewer.Picture1));
    EXPECT_FALSE(disk.rescued()) << "the window waited for the stopped disk";
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(2, 2), Colour(1)));
    pictures::PictureScheduler::Shared().SetReadAhead(true);
}

} // namespace
