#pragma once
// Real filesystems made for one test on a file image: the disks people sort
// pictures on, each mounted the way Debian mounts it, and unmounted afterwards.

#include "tests/support/TempDir.h"

#include <string>

namespace testsupport {

enum class DiskKind { Ext4, Tmpfs, Ext4Casefold, VfatKernel, VfatFuse, ExfatFuse, Ntfs3g };

class Disk {
public:
    explicit Disk(DiskKind kind);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    bool mounted() const { return mounted_; }
    /// Why there is no disk, for a test's skip message.
    const std::string& error() const { return error_; }
    /// A folder on the disk to work in (on casefold ext4, one marked +F).
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    bool Mount(const std::string& command, const std::string& what);

    TempDir dir_;
    std::string mountPoint_;
    std::string path_;
    std::string loop_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace testsupport
