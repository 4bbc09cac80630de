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

namespace run {

using FolderRead = std::function<void(const std::optional<files::FolderEntries>&)>;

/// Reads folder through disk on a thread of its own and hands the entries
/// (nullopt when it cannot be opened) to done, on that thread.
void ReadFolder(const std::shared_ptr<Disk>& disk, const std::string& folder, FolderRead done);

/// Reads under way, for tests that wait for them.
int FolderReadsUnderWay();

} // namespace run
