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
struct LastRead {
    std::string folder;
    files::FileIdentity identity;
    std::chrono::steady_clock::time_point when;
    files::FolderEntries entries;

    bool Matches(const std::string& f, const struct stat& st) const
    {
        return f == folder && files::IdentityOf(st) == identity &&
               std::chrono::steady_clock::now() - when < std::chrono::seconds(2);
    }
};

std::mutex g_lastMutex;
LastRead g_last;

} // namespace

std::optional<files::FolderEntries> FileSystemDisk::ListFolder(const std::string& folder)
{
    struct stat st;
    if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0)
        return std::nullopt;
    {
        std::lock_guard lock(g_lastMutex);
        if (g_last.Matches(folder, st))
            return g_last.entries;
    }
    std::optional<files::FolderEntries> read = files::ListFolder(folder);
    // A huge folder is not kept: a second copy of its names costs more than reading it again.
    if (read && read->files.size() + read->subfolders.size() <= 100000) {
        std::lock_guard lock(g_lastMutex);
        g_last = {folder, files::IdentityOf(st), std::chrono::steady_clock::now(), *read};
    }
    return read;
}

bool FileSystemDisk::SameFileStandsIn(const std::string& path, const std::string& folder)
{
    return files::SameFileStandsIn(path, folder);
}

std::vector<std::string> FileSystemDisk::CompanionsOf(const std::string& picture)
{
    return files::CompanionsTravel(settingsApp_) ? files::CompanionsOf(picture) : std::vector<std::string>();
}

const std::shared_ptr<Disk>& FileSystem()
{
    static auto* disk = new std::shared_ptr<Disk>(std::make_shared<FileSystemDisk>(""));
    return *disk;
}

} // namespace run
