/*
 * Runs sorts, rejects and undos one at a time on a worker thread. A job moves from the waiting
 * queue to the worker, which fills in its result and puts it in the done list before calling
 * finished_; TakeFinished then empties that list. One mutex guards both lists and the count, and
 * is released while a job or finished_ runs. The journal is touched by the worker alone, so an
 * undo sees just the sorts queued before it.
 */
#include "run/SortQueue.h"

#include "files/Trash.h"

#include <utility>

namespace run {

using namespace files;

// A reject: the group to the Trash, recorded as a sort that an undo takes back.
static GroupSortResult ToTrash(const QueuedSort& job, const FileIdentity* shown)
{
    // The picture goes first, since the first trashed file becomes the main record and the rest
    // its companions.
    std::vector<std::string> paths{job.sort.source};
    paths.insert(paths.end(), job.companions.begin(), job.companions.end());
    const TrashResult trashed = MoveToTrash(paths, shown);
    GroupSortResult sorted;
    sorted.record = job.sort;
    if (!trashed.ok()) {
        // Changed is kept apart from the other failures, which all become Failed; the record stays
        // the one asked for.
        sorted.result.outcome = trashed.outcome == TrashResult::Outcome::Changed ? SortResult::Outcome::Changed
                                                                                : SortResult::Outcome::Failed;
        sorted.result.description = trashed.description;
        return sorted;
    }
    // One record per trashed file, from its old path to its place in the Trash. Companions are
    // cleared because the copy of job.sort may carry some, and only the main record should list
    // them.
    auto recordOf = [&](const TrashedFile& file) {
        SortRecord record = job.sort;
        record.source = file.original;
        record.target = file.trashed;
        record.wrote = true;
        record.written = WrittenFileAt(file.trashed).value_or(WrittenFile{});
        record.sourceRemoved = true;
        record.companions.clear();
        return record;
    };
    sorted.record = recordOf(trashed.files.front());
    for (size_t i = 1; i < trashed.files.size(); ++i)
        sorted.record.companions.push_back(recordOf(trashed.files[i]));
    sorted.result.outcome = SortResult::Outcome::Written;
    sorted.result.sourceRemoved = true;
    sorted.result.written = sorted.record.written;
    return sorted;
}

// The kept-both sort of the window's question: another program may take
// the name meanwhile, and then the next free one is used.
static GroupSortResult Run(QueuedSort& job)
{
    if (!job.companionsOfApp.empty()) {
        job.companions = CompanionsTravel(job.companionsOfApp) ? CompanionsOf(job.sort.source) : std::vector<std::string>();
        job.companionsOfApp.clear(); // a kept-both sort asked for later takes the same ones
    }
    const FileIdentity* shown = job.shown ? &*job.shown : nullptr;
    if (job.sort.kind == SortRecord::Kind::Trash)
        return ToTrash(job, shown);
    GroupSortResult sorted = SortGroup(job.sort, job.companions, shown);
    // An earlier keep both may have left the same bytes under "STEM (k).EXT":
    // that is done already, and nothing is asked.
    if (!job.keepBoth && sorted.result.outcome == SortResult::Outcome::Taken)
        if (std::optional<GroupSortResult> there = SortOntoItsCopy(job.sort, job.companions, shown)) {
            // The job then names the file that really holds the picture, not the taken name.
            job.sort.target = there->record.target;
            return *there;
        }
    const auto slash = job.sort.target.rfind('/');
    const std::string folder = job.sort.target.substr(0, slash);
    // At most two further tries. If /b/a.jpg is taken, the first may go to /b/a (2).jpg; should
    // that name be taken in between, a new free one is looked up once more, and after that the
    // result stays Taken.
    for (int attempt = 0; job.keepBoth && attempt < 2 && sorted.result.outcome == SortResult::Outcome::Taken;
         ++attempt) {
        const std::string other = FreeGroupName(folder, job.sort.source, job.companions);
        if (other.empty())
            break;
        job.sort.target = folder + "/" + other;
        sorted = SortGroup(job.sort, job.companions, shown);
    }
    return sorted;
}

// Only a successful sort enters the journal, so an undo never meets a failed one. A free name is
// looked up just for a taken sort without keepBoth, where the choice is still open.
void SortQueue::RunForReal(QueuedSort& job, SortJournal& journal)
{
    if (job.kind == QueuedSort::Kind::Undo) {
        job.undone = journal.UndoLast();
        return;
    }
    job.sorted = Run(job);
    if (job.sorted.result.ok())
        journal.Record(job.sorted.record);
    else if (job.sorted.result.outcome == SortResult::Outcome::Taken && !job.keepBoth)
        job.freeName = FreeGroupName(job.sort.target.substr(0, job.sort.target.rfind('/')), job.sort.source, job.companions);
}

SortQueue::SortQueue(std::function<void()> finished, Runner runner)
    : finished_(std::move(finished)), runner_(runner ? std::move(runner) : Runner(RunForReal))
{
    // Started last, when the members Work uses are ready.
    worker_ = std::thread([this] { Work(); });
}

SortQueue::~SortQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void SortQueue::Add(QueuedSort sort)
{
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(sort));
        // Counts waiting and running jobs alike; it falls in the same locked step that fills
        // done_, so Pending never misses a job in between.
        ++running_;
    }
    changed_.notify_all();
}

void SortQueue::AddUndo()
{
    QueuedSort undo;
    undo.kind = QueuedSort::Kind::Undo;
    Add(std::move(undo));
}

std::vector<QueuedSort> SortQueue::TakeFinished()
{
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
}

int SortQueue::Pending() const
{
    std::lock_guard lock(mutex_);
    return running_ + int(done_.size());
}

// Stopping waits for the sorts still waiting too: each was a click.
void SortQueue::Work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // Reached with nothing waiting only when stopping, so the queue is drained before the
        // thread ends.
        if (waiting_.empty())
            return;
        QueuedSort job = std::move(waiting_.front());
        waiting_.pop_front();
        // Lets Add, TakeFinished and Pending go on during slow disk work; the job is the worker's
        // own by now.
        lock.unlock();
        runner_(job, journal_);
        lock.lock();
        done_.push_back(std::move(job));
        --running_;
        changed_.notify_all();
        if (finished_) {
            // finished_ may call TakeFinished, which locks this same mutex and would deadlock if
            // it were still held.
            lock.unlock();
            finished_();
            lock.lock();
        }
    }
}

} // namespace run
