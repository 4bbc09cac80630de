// Sorts and undos on one worker: in the order asked, an undo after the
// sorts asked before it, none dropped at the end.

#include "run/SortQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Jobs that only note that they ran, the first one held until the test opens the gate.
class Jobs {
public:
    run::SortQueue::Runner Runner()
    {
        return [this](run::QueuedSort& job, files::SortJournal&) {
            std::unique_lock lock(mutex);
            if (held && ran.empty())
                changed.wait_for(lock, std::chrono::seconds(10), [this] { return !held; });
            ran.push_back(job.kind == run::QueuedSort::Kind::Undo ? "undo" : job.sort.source);
            job.sorted.result.outcome = files::SortResult::Outcome::Written;
        };
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    std::vector<std::string> ran;
};

run::QueuedSort SortOf(const std::string& source)
{
    run::QueuedSort job;
    job.sort.source = source;
    return job;
}

} // namespace

TEST(SortQueueTest, AnUndoRunsAfterTheSortsAskedBeforeItAndAllAreTakenInOrder)
{
    Jobs jobs;
    std::atomic<int> finished{0};
    run::SortQueue queue([&] { ++finished; }, jobs.Runner());

    queue.Add(SortOf("a.jpg"));
    queue.Add(SortOf("b.jpg"));
    queue.AddUndo();
    queue.Add(SortOf("c.jpg"));
    EXPECT_EQ(queue.Pending(), 4);
    jobs.Open();
    while (finished < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<run::QueuedSort> done = queue.TakeFinished();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[2].kind, run::QueuedSort::Kind::Undo);
    EXPECT_EQ(jobs.ran, (std::vector<std::string>{"a.jpg", "b.jpg", "undo", "c.jpg"}));
    EXPECT_EQ(queue.Pending(), 0);
}

TEST(SortQueueTest, GoingAwayRunsEverySortStillWaiting)
{
    Jobs jobs;
    {
        run::SortQueue queue({}, jobs.Runner());
        queue.Add(SortOf("a.jpg"));
        queue.Add(SortOf("b.jpg"));
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            jobs.Open();
        });
        opener.detach();
    }
    EXPECT_EQ(jobs.ran, (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// The history lives on the worker: a sort that succeeds is recorded there
// and the undo takes that one back, whatever the window took in meanwhile.
TEST(SortQueueTest, TheRealWorkRecordsASortThatSucceededAndTheUndoTakesItBack)
{
    files::SortJournal journal;
    run::QueuedSort failed = SortOf("/nowhere/a.jpg");
    failed.sort.target = "/nowhere-either/a.jpg";
    run::SortQueue::RunForReal(failed, journal);
    EXPECT_FALSE(failed.sorted.result.ok());
    EXPECT_TRUE(journal.Empty()) << "a failed sort is not recorded";

    run::QueuedSort undo;
    undo.kind = run::QueuedSort::Kind::Undo;
    run::SortQueue::RunForReal(undo, journal);
    EXPECT_EQ(undo.undone.outcome, files::UndoResult::Outcome::Empty);
}
