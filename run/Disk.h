#pragma once
// The file-system calls the run makes, always off the window's thread: behind
// one seam, so that a test can hold them as a disk that stops answering does.

#include "files/FolderListing.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

class Disk {
public:
    virtual ~Disk() = default;
    /// A folder's regular files and subfolders; nullopt when it cannot be opened.
    virtual std::optional<files::FolderEntries> ListFolder(const std::string& folder) = 0;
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
    std::optional<files::FolderEntries> ListFolder(const std::string& folder) override;
    bool SameFileStandsIn(const std::string& path, const std::string& folder) override;
    std::vector<std::string> CompanionsOf(const std::string& picture) override;

private:
    const std::string settingsApp_;
};

/// The file system, for listing folders: one for the whole process, so that
/// the lists that read one folder at once share the read.
const std::shared_ptr<Disk>& FileSystem();

} // namespace run
