/*
 * Makes a filesystem of the asked kind in a temporary folder and mounts it for as long as the Disk
 * lives. The constructor checks for the tools first, then formats an image and mounts it, except
 * for tmpfs, which needs no image. A missing tool or a refused mount ends up in error_ instead of
 * a failure, so that a test can skip. The destructor undoes whatever was reached, going by
 * mounted_ and loop_.
 */
#include "tests/support/Disks.h"

#include "tests/support/Files.h"

#include <cstdio>
#include <filesystem>

#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool Have(const std::string& program)
{
    std::string out;
    return RunCommand("command -v '" + program + "' >/dev/null", out);
}

} // namespace

// The mount comes last in each command's && chain, so success of the whole means that it is
// mounted, and a failed mkfs leaves nothing to unmount.
bool Disk::Mount(const std::string& command, const std::string& what)
{
    std::string out;
    if (!RunCommand(command, out)) {
        error_ = "this machine cannot mount " + what + ": " + out;
        return false;
    }
    mounted_ = true;
    return true;
}

Disk::Disk(DiskKind kind)
{
    namespace fs = std::filesystem;
    const std::string image = dir_ / "disk.img";
    mountPoint_ = dir_ / "mnt";
    path_ = mountPoint_;
    fs::create_directory(mountPoint_);
    // truncate makes a sparse file, which takes up real space only as it is written. The trailing
    // && lets the next command run only if that worked.
    const std::string make = "truncate -s 48M '" + image + "' && ";
    const std::string onLoop = "mount -o loop '" + image + "' '" + mountPoint_ + "'";
    const bool fuse = access("/dev/fuse", R_OK | W_OK) == 0;
    std::string out;
    switch (kind) {
    case DiskKind::Ext4:
        if (!Have("mkfs.ext4")) {
            error_ = "ext4 needs mkfs.ext4 (Debian package e2fsprogs)";
            return;
        }
        Mount(make + "mkfs.ext4 -q -F '" + image + "' && " + onLoop, "ext4 on a loop device");
        return;
    case DiskKind::Tmpfs:
        if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=48m") != 0)
            error_ = "this machine cannot mount a tmpfs";
        else
            mounted_ = true;
        return;
    case DiskKind::Ext4Casefold:
        if (!Have("mkfs.ext4") || !Have("chattr")) {
            error_ = "casefold ext4 needs mkfs.ext4 and chattr (Debian package e2fsprogs)";
            return;
        }
        if (!Mount(make + "mkfs.ext4 -q -F -O casefold '" + image + "' && " + onLoop,
                   "casefold ext4 (the kernel needs CONFIG_UNICODE)"))
            return;
        // The casefold feature alone changes nothing: names are folded only in folders marked +F,
        // and the mark can be set only on an empty one, hence a fresh folder.
        path_ = mountPoint_ + "/folded";
        if (!RunCommand("mkdir '" + path_ + "' && chattr +F '" + path_ + "'", out))
            error_ = "chattr +F failed on casefold ext4: " + out;
        return;
    case DiskKind::VfatKernel:
        if (!Have("mkfs.vfat")) {
            error_ = "vfat needs mkfs.vfat (Debian package dosfstools)";
            return;
        }
        Mount(make + "mkfs.vfat '" + image + "' >/dev/null && mount -t vfat -o loop '" + image + "' '" + mountPoint_ + "'",
              "vfat through the kernel (no vfat module)");
        return;
    case DiskKind::VfatFuse:
        if (!fuse || !Have("fusefat") || !Have("mkfs.vfat")) {
            error_ = "vfat through FUSE needs /dev/fuse and Debian packages fusefat and dosfstools";
            return;
        }
        Mount(make + "mkfs.vfat '" + image + "' >/dev/null && fusefat -o rw+ '" + image + "' '" + mountPoint_ + "' >/dev/null",
              "vfat through FUSE");
        return;
    case DiskKind::ExfatFuse:
        if (!fuse || !Have("mount.exfat-fuse") || !Have("mkfs.exfat") || !Have("losetup")) {
            error_ = "exFAT through FUSE needs /dev/fuse and Debian packages exfat-fuse and exfatprogs";
            return;
        }
        // Run as root, the server wants a block device.
        if (!RunCommand(make + "mkfs.exfat '" + image + "' >/dev/null && losetup -f --show '" + image + "'", loop_)) {
            // RunCommand puts either the device name or the error text into loop_. After a failure
            // it must be cleared, or the destructor would pass that text to losetup -d.
            error_ = "no loop device for an exFAT image here: " + loop_;
            loop_.clear();
            return;
        }
        Mount("mount.exfat-fuse '" + loop_ + "' '" + mountPoint_ + "'", "exFAT through FUSE");
        return;
    case DiskKind::Ntfs3g:
        if (!fuse || !Have("ntfs-3g") || !Have("mkntfs")) {
            error_ = "NTFS needs /dev/fuse and Debian package ntfs-3g";
            return;
        }
        Mount(make + "mkntfs -q -F -f '" + image + "' >/dev/null && ntfs-3g '" + image + "' '" + mountPoint_ + "'",
              "NTFS through ntfs-3g");
        return;
    }
}

Disk::~Disk()
{
    // A plain unmount fails while something on the disk is still open; MNT_DETACH then takes it
    // out of the tree at once and finishes when the last user is gone.
    if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0)
        umount2(mountPoint_.c_str(), MNT_DETACH);
    // Only the exFAT case sets loop_, even if its mount then failed. The device is detached after
    // the unmount, as it is in use until then.
    if (!loop_.empty()) {
        std::string out;
        RunCommand("losetup -d '" + loop_ + "'", out);
    }
}

} // namespace testsupport
