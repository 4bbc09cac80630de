/*
 * Starts a detached thread for a folder read and fans its results out to the callers that joined
 * it. They wait in a map keyed by disk and folder: the reading thread passes files on as they
 * come, then takes the callers out and gives them the subfolders. One mutex guards the map, the
 * waiting lists and the count, and is not held while callbacks run, so a callback may itself ask
 * for a read.
 */
#include "run/FolderReads.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace run {

namespace {

using Key = std::pair<const Disk*, std::string>;

struct Waiter {
    FilesBatch batch; // empty for one that wants the subfolders alone
    FolderRead done;
};

struct Shared {
    std::vector<Waiter> waiting;
    bool handedFiles = false;
};

std::mutex g_mutex;
int g_underWay = 0; // reads begun whose entries are not handed on yet
std::map<Key, std::shared_ptr<Shared>>& Waiting()
{
    static auto* waiting = new std::map<Key, std::shared_ptr<Shared>>; // threads may outlive main
    return *waiting;
}

} // namespace

void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FilesBatch batch, FolderRead done)
{
    const Key key{disk.get(), folder};
    std::shared_ptr<Shared> read;
    {
        std::lock_guard lock(g_mutex);
        std::shared_ptr<Shared>& under = Waiting()[key];
        // Checked under the lock that sets handedFiles: a caller wanting files joins before the
        // first batch or starts a second read, which takes over the map entry.
        if (under && !(batch && under->handedFiles)) {
            under->waiting.push_back({std::move(batch), std::move(done)});
            return;
        }
        under = read = std::make_shared<Shared>();
        read->waiting.push_back({std::move(batch), std::move(done)});
        ++g_underWay;
    }
    // Holding disk keeps its address from being reused while the key is in the map.
    std::thread([disk, key, read] {
        const std::optional<std::vector<std::string>> subfolders =
            disk->ListFolder(key.second, [&read](std::vector<std::string>&& files) {
                std::vector<FilesBatch> batches;
                {
                    std::lock_guard lock(g_mutex);
                    read->handedFiles = true;
                    for (const Waiter& w : read->waiting)
                        if (w.batch)
                            batches.push_back(w.batch);
                }
                // A copy for each but the last, which takes the batch itself.
                for (std::size_t i = 0; i < batches.size(); ++i) {
                    if (i + 1 < batches.size())
                        batches[i](std::vector<std::string>(files));
                    else
                        batches[i](std::move(files));
                }
            });
        std::vector<Waiter> waiting;
        {
            std::lock_guard lock(g_mutex);
            // Emptied under the same lock that drops the entry, so no caller can join too late to
            // get its done.
            waiting = std::move(read->waiting);
            const auto at = Waiting().find(key);
            // A later read may own the entry by now; that one must stay.
            if (at != Waiting().end() && at->second == read)
                Waiting().erase(at);
        }
        for (const Waiter& w : waiting)
            w.done(subfolders);
        // Counted down after the done calls, so zero means they have returned.
        std::lock_guard lock(g_mutex);
        --g_underWay;
    }).detach();
}

void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FolderRead done)
{
    ReadFolder(disk, folder, nullptr, std::move(done));
}

int FolderReadsUnderWay()
{
    std::lock_guard lock(g_mutex);
    return g_underWay;
}

} // namespace run
