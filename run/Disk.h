#pragma once
// The file-system calls the run makes, always off the window's thread: behind
// one seam, so that a test can hold them as a disk that stops answering does.

#include "files/FolderListing.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

/// A batch of a folder's regular files, in natural order, as a read hands it on.
using FilesBatch = std::function<void(std::vector<std::string>&& files)>;

class Disk {
public:
    virtual ~Disk() = default;
    /// A folder's subfolders, its regular files handed to batch while it is
    /// read; nullopt when it cannot be opened or read to its end.
    virtual std::optional<std::vector<std::string>> ListFolder(const std::string& folder, const FilesBatch& batch) = 0;
    /// Whether folder holds a file of path's name and size.
    virtual bool SameFileStandsIn(const std::string& path, const std::string& folder) = 0;
    /// The files that travel with picture when it is sorted, unless the settings keep them home.
    virtual std::vector<std::string> CompanionsOf(const std::string& picture) = 0;
};

/// The file system itself.
class FileSystemDisk : public Disk {
public:
    /// Companions follow the settings stored under settingsApp.
    explicit FileSystemDisk(std::string settingsApp) : settingsApp_(std::move(settingsApp)) {}
    std::optional<std::vector<std::string>> ListFolder(const std::string& folder, const FilesBatch& batch) override;
    bool SameFileStandsIn(const std::string& path, const std::string& folder) override;
    std::vector<std::string> CompanionsOf(const std::string& picture) override;

private:
    const std::string settingsApp_;
};

/// The file system, for listing folders: one for the whole process, so that
/// the lists that read one folder at once share the read.
const std::shared_ptr<Disk>& FileSystem();

namespace testing {
/// FileSystem() gives disk from now on (nullptr: the file system again), for
/// tests that hold a folder's read halfway.
void ListThrough(std::shared_ptr<Disk> disk);
} // namespace testing

} // namespace run
