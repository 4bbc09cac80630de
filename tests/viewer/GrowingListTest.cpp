// A big folder, or one on a slow disk, is listed as it is read: the viewer
// steps through what is read so far, and the picture on show stays the one
// the title names, the list highlights and a sort acts on, while later batches
// land around it. The folder's real pictures are listed through a disk that
// hands them in batches and stops after each, as told.

#include "tests/support/FormsFixture.h"
#include "tests/run/FakeDisk.h"

#include "app/State.h"
#include "options/Form2.h"
#include "run/FolderReads.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QAbstractItemModel>
#include <QListView>
#include <QTest>
#include <gmock/gmock.h>

#include <filesystem>

using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

class GrowingListTest : public FormsTest {
protected:
    void SetUp() override
    {
        FormsTest::SetUp();
        run::testing::ListThrough(disk);
    }
    void TearDown() override
    {
        disk->OpenAll();
        QTest::qWaitFor([] { return run::FolderReadsUnderWay() == 0; }, 10000);
        FormsTest::TearDown();
        run::testing::ListThrough(nullptr);
    }
    // The pictures, made for real, listed in these batches; the read stops after the first.
    Form1& StartWhileRead(const std::vector<std::vector<std::string>>& batches,
                          const std::map<std::string, std::string>& settings = {})
    {
        for (const auto& batch : batches)
            MakePictures(pictures, batch);
        disk->PutBatches(pictures, batches);
        disk->Hold(pictures, 1);
        std::map<std::string, std::string> seeded = settings;
        seeded["Text1"] = pictures;
        SeedSettings(seeded);
        Form1& viewer = toolkit::Forms::Get<Form1>();
        viewer.Show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(toolkit::NativeWidget(viewer)));
        return viewer;
    }
    // The read goes on to hand its next batch, then stops again.
    void NextBatch(int batchesHanded) { disk->Hold(pictures, batchesHanded + 1); }
    // A click that does not wait for the folder's read to end, as a person does not.
    static void Press(const toolkit::Control& control)
    {
        QTest::mouseClick(toolkit::NativeWidget(control), Qt::LeftButton);
    }
    static bool Listed(int count)
    {
        return QTest::qWaitFor([count] { return toolkit::Forms::Get<Form2>().File1.ListCount() == count; }, 5000);
    }
    static std::vector<std::string> Rows(const toolkit::FileListBox& list)
    {
        const QAbstractItemModel* model = static_cast<QListView*>(toolkit::NativeWidget(list))->model();
        std::vector<std::string> rows;
        for (int row = 0; row < model->rowCount(); ++row)
            rows.push_back(model->index(row, 0).data().toString().toStdString());
        return rows;
    }
    std::string Path(const std::string& name) const { return pictures + "/" + name; }

    std::shared_ptr<runtest::FakeDisk> disk = std::make_shared<runtest::FakeDisk>();
};

// Next pressed at start waits for the first batch and shows its first picture;
// the place and the count follow the list as it grows, the count marked as
// still counting until the folder is read.
TEST_F(GrowingListTest, NextWhileTheFolderIsReadShowsThePicturesReadSoFarAndTheTitleCountsAsTheyCome)
{
    Form1& viewer = StartWhileRead({{"IMG_3.jpg", "IMG_5.jpg"}, {"IMG_1.jpg", "IMG_4.jpg"}});
    Press(viewer.CommandSkip);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.Tag() == Path("IMG_3.jpg"); }, 5000))
        << "no picture of the first batch showed: " << viewer.Picture1.Tag();
    Form2& options = toolkit::Forms::Get<Form2>();
    EXPECT_TRUE(options.File1.Reading());
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_3.jpg (1 of 2\u2026)");
    QTest::qWait(300); // past the moment a list still empty says it is reading
    EXPECT_THAT(Rows(options.File1), ElementsAre("IMG_3.jpg", "IMG_5.jpg"));

    NextBatch(1);
    ASSERT_TRUE(Listed(4));
    EXPECT_EQ(viewer.Picture1.Tag(), Path("IMG_3.jpg")) << "a batch changed the picture on show";
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_3.jpg (2 of 4\u2026)");
    EXPECT_EQ(options.File1.ListIndex(), 1) << "the highlight left the picture on show";
    EXPECT_THAT(Rows(options.File1), ElementsAre("IMG_1.jpg", "IMG_3.jpg", "IMG_4.jpg", "IMG_5.jpg"));

    Press(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), Path("IMG_4.jpg")) << "the step did not go on from the picture on show";
    Press(viewer.CommandSkip);
    Press(viewer.CommandSkip); // past what is read so far: waits for more
    EXPECT_EQ(viewer.Picture1.Tag(), Path("IMG_5.jpg"));
    disk->Open(pictures);
    Settle();
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_5.jpg (4 of 4)");
    EXPECT_THAT(messages, ElementsAre("Picture not found")) << "the step past the end, once the folder was read";
}

// A move of the picture on show, clicked after a batch moved it along the
// list, takes that picture and shows the one after it; the place and the
// count go on following the list as the move and the next batch change it.
TEST_F(GrowingListTest, ASortWhileBatchesArriveActsOnThePictureOnShow)
{
    const std::string keep = temp / "keep";
    fs::create_directories(keep);
    Form1& viewer = StartWhileRead({{"IMG_3.jpg", "IMG_6.jpg"}, {"IMG_1.jpg", "IMG_4.jpg"}, {"IMG_2.jpg", "IMG_5.jpg"}},
                                   {{"TextMoveName-0", "Keep"}, {"TextMove-0", keep}});
    toolkit::Forms::Get<Form2>().Option7.SetValue(true); // Move Files
    Press(viewer.CommandSkip);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.Tag() == Path("IMG_3.jpg"); }, 5000));
    NextBatch(1);
    ASSERT_TRUE(Listed(4));

    Press(viewer.Command1[0]);
    EXPECT_EQ(viewer.Picture1.Tag(), Path("IMG_4.jpg"));
    WaitForSorts(viewer);
    EXPECT_TRUE(fs::exists(keep + "/IMG_3.jpg"));
    EXPECT_FALSE(fs::exists(Path("IMG_3.jpg")));
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_4.jpg (2 of 3\u2026)");
    NextBatch(2);
    ASSERT_TRUE(Listed(5));
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 IMG_4.jpg (3 of 5\u2026)");

    disk->Open(pictures);
    Settle();
    const toolkit::FileListBox& list = toolkit::Forms::Get<Form2>().File1;
    EXPECT_THAT(Rows(list), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_4.jpg", "IMG_5.jpg", "IMG_6.jpg"));
    Press(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), Path("IMG_2.jpg"));
    EXPECT_THAT(messages, ElementsAre());
}

} // namespace
