#include "run/FolderReads.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace run {

namespace {

using Key = std::pair<const Disk*, std::string>;

std::mutex g_mutex;
int g_underWay = 0; // reads begun whose entries are not handed on yet
std::map<Key, std::vector<FolderRead>>& Waiting()
{
    static auto* waiting = new std::map<Key, std::vector<FolderRead>>; // threads may outlive main
    return *waiting;
}

} // namespace

void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FolderRead done)
{
    const Key key{disk.get(), folder};
    {
        std::lock_guard lock(g_mutex);
        auto [at, fresh] = Waiting().try_emplace(key);
        at->second.push_back(std::move(done));
        if (!fresh)
            return;
        ++g_underWay;
    }
    std::thread([disk, key] {
        const std::optional<files::FolderEntries> read = disk->ListFolder(key.second);
        std::vector<FolderRead> waiting;
        {
            std::lock_guard lock(g_mutex);
            waiting = std::move(Waiting()[key]);
            Waiting().erase(key);
        }
        for (const FolderRead& done : waiting)
            done(read);
        std::lock_guard lock(g_mutex);
        --g_underWay;
    }).detach();
}

int FolderReadsUnderWay()
{
    std::lock_guard lock(g_mutex);
    return g_underWay;
}

} // namespace run
