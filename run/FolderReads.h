#pragma once
// Reading a folder off the window's thread. Every read of a folder asked for
// while one of it is under way shares that one: the file list and the folder
// list, set to the same folder in turn, read it once, and a stopped disk
// holds one thread, not one a keystroke.

#include "run/Disk.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

/// The subfolders, once the folder is read; nullopt when it cannot be opened or read to its end.
using FolderRead = std::function<void(const std::optional<std::vector<std::string>>& subfolders)>;

/// Reads folder through disk on a thread of its own, hands each batch of its
/// files to batch while it reads, then the subfolders to done; both on that
/// thread. A read that has handed files on already is shared only with those
/// that want none, so that each who wants them gets them all.
void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FilesBatch batch, FolderRead done);
/// The same, for the subfolders alone.
void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FolderRead done);

/// Reads under way, for tests that wait for them.
int FolderReadsUnderWay();

} // namespace run
