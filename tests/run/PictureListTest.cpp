// The list as read: what it lists while folders answer late, in any order,
// or not at all, and how it follows files this run moved.

#include "run/FolderReads.h"
#include "run/PictureList.h"
#include "tests/run/FakeDisk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
    // Every read has ended and what it posted has run.
    void ReadsEnded()
    {
        while (run::FolderReadsUnderWay() > 0)
            std::this_thread::yield();
        while (!posted.Empty())
            posted.RunPosted();
    }
    // Takes what the reads post until the list holds count entries.
    void ListedCount(int count, const run::PictureList& which)
    {
        while (which.Count() != count)
            ASSERT_TRUE(posted.RunPosted()) << "the batch never came";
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

struct LateCase {
    const char* name;
    int batchesFirst; // of the card's, before it stops answering
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateFolderTest : public PictureListTest, public ::testing::WithParamInterface<LateCase> {};

// The card held back answers after the user went on to another folder: its
// entries, and the rest of them once some were listed, never show under the
// other folder's name.
TEST_P(LateFolderTest, TheNewestFolderWinsWhateverOrderTheyAnswerIn)
{
    disk->PutBatches("/card", {{"DSC_2.jpg"}, {"DSC_1.jpg"}});
    disk->Hold("/card", GetParam().batchesFirst);
    list.SetFolder("/card");
    ASSERT_TRUE(disk->WaitUntilWaiting("/card"));
    ListedCount(GetParam().batchesFirst, list);
    list.SetFolder("/pics");
    Answered();
    const int before = published;
    disk->Open("/card");
    ReadsEnded();

    EXPECT_EQ(list.Folder(), "/pics");
    EXPECT_EQ(list.state(), State::Read);
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"));
    EXPECT_EQ(published, before) << "the card's late answer reached the list";
}

INSTANTIATE_TEST_SUITE_P(Cards, LateFolderTest,
                         ::testing::Values(LateCase{"BeforeAnyBatch", 0}, LateCase{"AfterABatchWasListed", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each batch is merged into what came before it, in natural order, though it
// holds names that go before the ones listed; the folder counts as read only
// at the end of its read.
TEST_F(PictureListTest, AFolderIsListedBatchByBatchInNaturalOrderAndReadOnlyAtItsEnd)
{
    disk->PutBatches("/big", {{"IMG_5.jpg", "IMG_7.jpg", "a.txt"}, {"IMG_1.jpg", "b.txt"}, {"IMG_10.jpg", "IMG_6.jpg"}});
    const std::vector<std::vector<std::string>> listed = {
        {"IMG_5.jpg", "IMG_7.jpg"},
        {"IMG_1.jpg", "IMG_5.jpg", "IMG_7.jpg"},
        {"IMG_1.jpg", "IMG_5.jpg", "IMG_6.jpg", "IMG_7.jpg", "IMG_10.jpg"},
    };
    disk->Hold("/big", 1);
    list.SetFolder("/big");
    for (std::size_t batch = 0; batch < listed.size(); ++batch) {
        ListedCount(int(listed[batch].size()), list);
        EXPECT_EQ(list.state(), State::Reading) << "after batch " << batch + 1;
        EXPECT_EQ(list.Entries(), listed[batch]) << "after batch " << batch + 1;
        EXPECT_EQ(list.Find("/big/IMG_5.jpg"), batch == 0 ? 0 : 1);
        disk->Hold("/big", int(batch) + 2); // the next batch, then it stops again
    }
    disk->Open("/big");
    Answered();

    EXPECT_EQ(list.state(), State::Read);
    EXPECT_EQ(list.Entries(), listed.back());
}

TEST_F(PictureListTest, APatternSetWhileTheFolderIsReadFiltersWhatIsReadAndWhatComes)
{
    disk->PutBatches("/big", {{"a.jpg", "b.png"}, {"c.jpg", "d.png"}});
    disk->Hold("/big", 1);
    list.SetFolder("/big");
    ListedCount(1, list);

    list.SetPattern("*.png");
    EXPECT_THAT(list.Entries(), ElementsAre("b.png"));
    disk->Open("/big");
    Answered();

    EXPECT_THAT(list.Entries(), ElementsAre("b.png", "d.png"));
}

// A list asked for a folder whose read has handed files on already reads it
// anew, so that it lists the folder whole.
TEST_F(PictureListTest, AListJoiningAReadUnderWayGetsEveryFile)
{
    run::PictureList other(posted.Post(), disk);
    disk->PutBatches("/big", {{"IMG_5.jpg"}, {"IMG_1.jpg"}});
    disk->Hold("/big", 1);
    list.SetFolder("/big");
    ListedCount(1, list);

    other.SetFolder("/big");
    disk->Open("/big");
    ReadsEnded();

    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_5.jpg"));
    EXPECT_THAT(other.Entries(), ElementsAre("IMG_1.jpg", "IMG_5.jpg"));
    EXPECT_EQ(other.state(), State::Read);
}

struct Move {
    bool back; // Add, else Forget
    const char* name;
};

struct MoveCase {
    const char* name;
    std::vector<Move> moves;
    std::vector<std::string> now, atTheEnd;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MoveWhileReadTest : public PictureListTest, public ::testing::WithParamInterface<MoveCase> {};

// Files this run moves while the folder is read: the list follows at once,
// and a batch read before the move does not undo it.
TEST_P(MoveWhileReadTest, AMoveWhileTheFolderIsReadStaysWhenTheNextBatchesCome)
{
    disk->PutBatches("/big", {{"IMG_1.jpg", "IMG_3.jpg"}, {"IMG_2.jpg", "IMG_4.jpg"}});
    disk->Hold("/big", 1);
    list.SetFolder("/big");
    ListedCount(2, list);

    for (const Move& move : GetParam().moves) {
        if (move.back)
            list.Add(std::string("/big/") + move.name);
        else
            list.Forget(std::string("/big/") + move.name);
    }
    EXPECT_EQ(list.Entries(), GetParam().now);
    disk->Open("/big");
    Answered();

    EXPECT_EQ(list.Entries(), GetParam().atTheEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MoveWhileReadTest,
    ::testing::Values(
        MoveCase{"OutOfWhatIsListed", {{false, "IMG_1.jpg"}}, {"IMG_3.jpg"}, {"IMG_2.jpg", "IMG_3.jpg", "IMG_4.jpg"}},
        MoveCase{"OutOfWhatIsStillToCome", {{false, "IMG_4.jpg"}}, {"IMG_1.jpg", "IMG_3.jpg"},
                 {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}},
        MoveCase{"OutAndBackOfWhatIsStillToCome", {{false, "IMG_2.jpg"}, {true, "IMG_2.jpg"}},
                 {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}, {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg", "IMG_4.jpg"}},
        MoveCase{"BackWhereTheReadHadPassed", {{true, "IMG_0.jpg"}}, {"IMG_0.jpg", "IMG_1.jpg", "IMG_3.jpg"},
                 {"IMG_0.jpg", "IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg", "IMG_4.jpg"}},
        MoveCase{"BackAndOutOfWhatIsListed", {{false, "IMG_3.jpg"}, {true, "IMG_3.jpg"}, {false, "IMG_3.jpg"}},
                 {"IMG_1.jpg"}, {"IMG_1.jpg", "IMG_2.jpg", "IMG_4.jpg"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The listed folder read again keeps its entries until the read is done; a
// move meanwhile is not undone by what the read found before it.
TEST_F(PictureListTest, AMoveWhileTheListedFolderIsReadAgainStaysOnceTheReadIsDone)
{
    list.SetFolder("/pics");
    Answered();
    disk->Hold("/pics");
    list.SetFolder("/pics");

    list.Forget("/pics/IMG_2.jpg");
    list.Add("/pics/IMG_3.jpg");
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_3.jpg", "IMG_10.jpg"));
    disk->Open("/pics");
    ReadsEnded();

    EXPECT_EQ(list.state(), State::Read);
    EXPECT_THAT(list.Entries(), ElementsAre("IMG_1.jpg", "IMG_3.jpg", "IMG_10.jpg"));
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
