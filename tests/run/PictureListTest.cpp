// The list as read: what it lists while folders answer late, in any order,
// or not at all, and how it follows files this run moved.

#include "run/FolderReads.h"
#include "run/PictureList.h"
#include "tests/run/FakeDisk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using State = run::PictureList::State;

class PictureListTest : public ::testing::Test {
protected:
    PictureListTest() : list(posted.Post(), disk)
    {
        disk->Put("/pics", {"IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg", "notes.txt"});
        disk->Put("/card", {"DSC_1.jpg"});
        list.SetPattern("*.jpg");
        list.Published = [this] { ++published; };
    }
    // Every read asked for has answered and reached the list.
    void Answered()
    {
        while (list.state() == State::Reading)
            ASSERT_TRUE(posted.RunPosted()) << "a folder never answered";
        while (!posted.Empty())
            posted.RunPosted();
    }

    std::shared_ptr<runtest::FakeDisk> disk = std::make_shared<runtest::FakeDisk>();
    runtest::Posted posted;
    run::PictureList list;
    int published = 0;
};

TEST_F(PictureListTest, AFolderIsListedWholeOnceItAnswersAndNotBefore)
{
    disk->Hold("/pics");
    list.SetFolder("/pics");

    EXPECT_EQ(list.state(), State::Reading);
    EXPECT_THAT(list.Entries(), IsEmpty());
    ASSERT_TRUE(disk->WaitUntilWaiting("/pics")) << "the read never reached the disk";
    disk->Open("/pics");
    Answered();

    EXPECT_EQ(list.state(), State::Read);
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
    EXPECT_EQ(list.Find("/pics/IMG_2.jpg"), 1);
    EXPECT_EQ(list.Find("/card/IMG_2.jpg"), -1);
}

// The card held back answers after the user went on to another folder: its
// entries never show under the other folder's name.
TEST_F(PictureListTest, TheNewestFolderWinsWhateverOrderTheyAnswerIn)
{
    disk->Hold("/card");
    list.SetFolder("/card");
    ASSERT_TRUE(disk->WaitUntilWaiting("/card"));
    list.SetFolder("/pics");
    Answered();
    disk->Open("/card");
    while (run::FolderReadsUnderWay() > 0)
        std::this_thread::yield();
    ASSERT_TRUE(posted.RunPosted()) << "the card's late answer never came";

    EXPECT_EQ(list.Folder(), "/pics");
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
}

struct UnopenableCase {
    const char* name;
    const char* folder;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class UnopenableFolderTest : public PictureListTest, public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableFolderTest, AFolderThatCannotBeOpenedListsNothingOfTheOneBefore)
{
    list.SetFolder("/pics");
    Answered();
    ASSERT_EQ(list.Count(), 3);

    list.SetFolder(GetParam().folder);
    Answered();

    EXPECT_EQ(list.state(), State::CannotOpen);
    EXPECT_EQ(list.Folder(), GetParam().folder);
    EXPECT_THAT(list.Entries(), IsEmpty());
    EXPECT_EQ(list.Find("/pics/IMG_1.jpg"), -1);
}

INSTANTIATE_TEST_SUITE_P(Folders, UnopenableFolderTest,
                         ::testing::Values(UnopenableCase{"Missing", "/gone"}, UnopenableCase{"Relative", "pics"},
                                           UnopenableCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PictureListTest, ReadingTheListedFolderAgainKeepsItsEntriesUntilItAnswers)
{
    list.SetFolder("/pics");
    Answered();
    disk->Put("/pics", {"IMG_1.jpg", "IMG_3.jpg"});
    disk->Hold("/pics");

    list.SetFolder("/pics");

    EXPECT_EQ(list.state(), State::Read);
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
    disk->Open("/pics");
    posted.RunPosted();
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_3.jpg"));
}

TEST_F(PictureListTest, APatternFiltersTheFolderAsReadWithoutReadingItAgain)
{
    list.SetFolder("/pics");
    Answered();
    const int reads = disk->Calls("/pics");

    list.SetPattern("*.txt");
    EXPECT_THAT(list.Entries(), ElementsAre("notes.txt"));
    list.SetPattern("*.jpg");
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
    EXPECT_EQ(disk->Calls("/pics"), reads);
}

// A move takes its picture out and an undo puts it back at its place in
// natural order; a file of another folder, or one the pattern leaves out,
// changes no entry.
TEST_F(PictureListTest, FilesMovedOutAndBackFollowWithoutARead)
{
    list.SetFolder("/pics");
    Answered();
    const int reads = disk->Calls("/pics"), before = published;

    list.Forget("/pics/IMG_2.jpg");
    list.Forget("/card/IMG_1.jpg");
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_10.jpg"));
    list.Add("/pics/IMG_2.jpg");
    list.Add("/pics/IMG_2.cr2");
    list.Add("/card/IMG_5.jpg");

    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
    EXPECT_EQ(disk->Calls("/pics"), reads);
    EXPECT_GT(published, before);
}
