#pragma once
// Sorts and their undos run one after another on a worker thread of their
// own, in the order they were asked for, so that the window never waits for
// a disk. The history of the sorts lives there too. No Qt.

#include "files/Companions.h"
#include "files/FileIdentity.h"
#include "files/SortJournal.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace run {

/// One sort or undo as asked for, and once it has run, what it did.
struct QueuedSort {
    enum class Kind { Sort, Undo };
    Kind kind = Kind::Sort;
    files::SortRecord sort; ///< kind, source, target and label
    std::vector<std::string> companions;
    /// When set, the worker looks up the picture's companions itself (a
    /// directory read the click does not wait for), unless the settings of
    /// this application keep them home.
    std::string companionsOfApp;
    /// The picture is sorted only while it is this file (the one on show).
    std::optional<files::FileIdentity> shown;
    /// The user chose to keep both: a name taken meanwhile by another
    /// program gives way to the next free one.
    bool keepBoth = false;
    /// The asker's place before it asked, to go back to when the sort fails.
    int placeBefore = 0;
    files::GroupSortResult sorted; ///< for a sort, filled in by the worker
    /// For a sort whose name is taken: the first free "STEM (k).EXT" there,
    /// looked up on the worker; empty when none is free.
    std::string freeName;
    files::UndoResult undone;      ///< for an undo, filled in by the worker
};

class SortQueue {
public:
    /// What a job does on the worker; the real sort and undo unless a test says otherwise.
    using Runner = std::function<void(QueuedSort& job, files::SortJournal& journal)>;

    /// finished runs on the worker after each job, once its result can be taken.
    explicit SortQueue(std::function<void()> finished, Runner runner = {});
    /// Waits for every job asked for: none is abandoned halfway.
    ~SortQueue();
    SortQueue(const SortQueue&) = delete;
    SortQueue& operator=(const SortQueue&) = delete;

    void Add(QueuedSort sort);
    /// Takes back the last sort that succeeded, once the ones asked for before have run.
    void AddUndo();
    /// The jobs that have run since the last call, in the order they were asked for.
    std::vector<QueuedSort> TakeFinished();
    /// Jobs waiting, running, or run with their result not taken yet.
    int Pending() const;

    /// The real work: a sort recorded in journal when it succeeds, an undo of its last.
    static void RunForReal(QueuedSort& job, files::SortJournal& journal);

private:
    void Work();

    std::function<void()> finished_;
    Runner runner_;
    files::SortJournal journal_; // touched on the worker only
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedSort> waiting_;
    std::vector<QueuedSort> done_;
    int running_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace run
