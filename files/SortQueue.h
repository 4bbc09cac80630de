#pragma once
// Sorts run one after another on a worker thread of their own, in the order
// they were asked for, so that the window never waits for a copy. No Qt.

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

namespace files {

/// One sort as asked for, and once it has run, what it did.
struct QueuedSort {
    SortRecord sort; ///< kind, source, target and label
    std::vector<std::string> companions;
    /// When set, the worker looks up the picture's companions itself (a
    /// directory read the click does not wait for), unless the settings of
    /// this application keep them home.
    std::string companionsOfApp;
    /// The picture is sorted only while it is this file (the one on show).
    std::optional<FileIdentity> shown;
    /// The user chose to keep both: a name taken meanwhile by another
    /// program gives way to the next free one.
    bool keepBoth = false;
    GroupSortResult sorted; ///< filled in by the worker
};

class SortQueue {
public:
    /// finished runs on the worker after each sort, once its result can be taken.
    explicit SortQueue(std::function<void()> finished);
    /// Waits for every sort asked for: none is abandoned halfway.
    ~SortQueue();
    SortQueue(const SortQueue&) = delete;
    SortQueue& operator=(const SortQueue&) = delete;

    void Add(QueuedSort sort);
    /// The sorts that have run since the last call, in the order they were asked for.
    std::vector<QueuedSort> TakeFinished();
    /// Returns once no sort waits or runs.
    void Wait();
    /// Sorts waiting, running, or run with their result not taken yet.
    int Pending() const;

private:
    void Work();

    std::function<void()> finished_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedSort> waiting_;
    std::vector<QueuedSort> done_;
    int running_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace files
