#include "run/Disk.h"

#include "files/Companions.h"
#include "files/FileIdentity.h"
#include "files/SameFile.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

namespace run {

namespace {

// The last folder read, for as long as it stays as it was and a moment more:
// the file list and the folder list set to one folder in turn read it once.
// Its files are kept in the batches they were read in, to be handed on as such.
struct LastRead {
    std::string folder;
    files::FileIdentity identity;
    std::chrono::steady_clock::time_point when;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> subfolders;

    bool Matches(const std::string& f, const struct stat& st) const
    {
        return f == folder && files::IdentityOf(st) == identity &&
               std::chrono::steady_clock::now() - when < std::chrono::seconds(2);
    }
};

std::mutex g_lastMutex;
LastRead g_last;

} // namespace

std::optional<std::vector<std::string>> FileSystemDisk::ListFolder(const std::string& folder, const FilesBatch& batch)
{
    struct stat st;
    if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0)
        return std::nullopt;
    LastRead kept;
    {
        std::lock_guard lock(g_lastMutex);
        if (g_last.Matches(folder, st))
            kept = g_last;
    }
    if (!kept.folder.empty()) {
        for (std::vector<std::string>& files : kept.batches)
            batch(std::move(files));
        return std::move(kept.subfolders);
    }
    // A huge folder is not kept: a second copy of its names costs more than reading it again.
    constexpr std::size_t kKeptNames = 100000;
    std::size_t names = 0;
    files::FileBatches batches;
    batches.take = [&](std::vector<std::string>&& files) {
        names += files.size();
        if (names <= kKeptNames)
            kept.batches.push_back(files);
        else
            kept.batches.clear();
        batch(std::move(files));
    };
    std::optional<std::vector<std::string>> subfolders = files::ListFolderInBatches(folder, batches);
    if (subfolders && names + subfolders->size() <= kKeptNames) {
        std::lock_guard lock(g_lastMutex);
        g_last = {folder, files::IdentityOf(st), std::chrono::steady_clock::now(), std::move(kept.batches), *subfolders};
    }
    return subfolders;
}

bool FileSystemDisk::SameFileStandsIn(const std::string& path, const std::string& folder)
{
    return files::SameFileStandsIn(path, folder);
}

std::vector<std::string> FileSystemDisk::CompanionsOf(const std::string& picture)
{
    return files::CompanionsTravel(settingsApp_) ? files::CompanionsOf(picture) : std::vector<std::string>();
}

static std::shared_ptr<Disk>& Listing()
{
    static auto* disk = new std::shared_ptr<Disk>(std::make_shared<FileSystemDisk>(""));
    return *disk;
}

const std::shared_ptr<Disk>& FileSystem() { return Listing(); }

void testing::ListThrough(std::shared_ptr<Disk> disk)
{
    Listing() = disk ? std::move(disk) : std::make_shared<FileSystemDisk>("");
}

} // namespace run
