#pragma once
// The mounted filesystems' roots, read from the mount table alone. No Qt.

#include <string>
#include <vector>

namespace files {

/// The mount points of the filesystems that hold files, in the table's order,
/// each once, as the bytes the kernel gives. Read from /proc/self/mountinfo
/// (or table, when given) without touching the mounts themselves: a stopped
/// network or FUSE mount cannot block the call. Pseudo filesystems (proc,
/// sysfs, cgroups, device nodes...) are left out. Empty when the table cannot
/// be read.
std::vector<std::string> MountRoots(const std::string& table = "/proc/self/mountinfo");

} // namespace files
