// The "already in" marks: looked up off the asking thread, one destination
// folder at a time, the newest look only.

#include "run/Marks.h"
#include "tests/run/FakeDisk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

class MarksTest : public ::testing::Test {
protected:
    MarksTest() : marks(posted.Post(), disk)
    {
        disk->Put("/keep", {"a.jpg"});
        disk->Put("/share", {"a.jpg", "b.jpg"});
        marks.Answered = [this](const std::string& picture) { answers.push_back(picture); };
    }
    // A look's thread may still be winding up after its answer was taken.
    void AnswersIn()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (marks.Busy()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a look never answered";
            if (posted.Empty())
                std::this_thread::yield();
            else
                posted.RunPosted();
        }
    }

    std::shared_ptr<runtest::FakeDisk> disk = std::make_shared<runtest::FakeDisk>();
    runtest::Posted posted;
    run::Marks marks;
    std::vector<std::string> answers;
};

// A share that stopped answering holds back its own mark, never another's.
TEST_F(MarksTest, ADestinationThatDoesNotAnswerHoldsBackOnlyItsOwnMark)
{
    disk->Hold("/share");
    marks.Look("/pics/a.jpg", "/share");
    marks.Look("/pics/a.jpg", "/keep");
    ASSERT_TRUE(disk->WaitUntilWaiting("/share"));
    ASSERT_TRUE(posted.RunPosted());

    ASSERT_TRUE(marks.Known("/pics/a.jpg", "/keep"));
    EXPECT_TRUE(marks.Known("/pics/a.jpg", "/keep")->there);
    EXPECT_FALSE(marks.Known("/pics/a.jpg", "/share"));

    disk->Open("/share");
    AnswersIn();
    ASSERT_TRUE(marks.Known("/pics/a.jpg", "/share"));
    EXPECT_TRUE(marks.Known("/pics/a.jpg", "/share")->there);
}

// Steps made while a destination is slow ask it about each picture; when it
// answers, it is asked about the newest only.
TEST_F(MarksTest, LooksAskedWhileOneRunsWaitForItAndOnlyTheNewestRuns)
{
    disk->Hold("/share");
    marks.Look("/pics/a.jpg", "/share");
    ASSERT_TRUE(disk->WaitUntilWaiting("/share"));
    marks.Look("/pics/b.jpg", "/share");
    marks.Look("/pics/c.jpg", "/share");
    marks.Look("/pics/b.jpg", "/share");

    disk->Open("/share");
    AnswersIn();

    EXPECT_EQ(disk->Calls("/share"), 2);
    EXPECT_EQ(answers, (std::vector<std::string>{"/pics/a.jpg", "/pics/b.jpg"}));
    EXPECT_TRUE(marks.Known("/pics/b.jpg", "/share")->there);
    EXPECT_FALSE(marks.Known("/pics/c.jpg", "/share"));
}

TEST_F(MarksTest, AnAnswerThatComesAfterTheMarksAreGoneIsDropped)
{
    disk->Hold("/share");
    {
        run::Marks gone(posted.Post(), disk);
        gone.Answered = [this](const std::string& picture) { answers.push_back(picture); };
        gone.Look("/pics/a.jpg", "/share");
        ASSERT_TRUE(disk->WaitUntilWaiting("/share"));
    }
    disk->Open("/share");
    ASSERT_TRUE(posted.RunPosted());
    EXPECT_TRUE(answers.empty());
}
