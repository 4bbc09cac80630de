#include "tests/support/FuseMount.h"

#include "tests/support/Files.h"

#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/mount.h>

namespace testsupport {

namespace {

// The process whose command line names this mount point.
pid_t ServerOf(const std::string& mountPoint)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("exfat") != std::string::npos && cmdline.find(mountPoint + '\0') != std::string::npos)
            return pid_t(std::stoi(name));
    }
    return -1;
}

} // namespace

ExfatMount::ExfatMount()
{
    const std::string image = dir_ / "disk.img";
    path_ = dir_ / "mnt";
    std::filesystem::create_directory(path_);
    std::string out;
    if (!std::filesystem::exists("/dev/fuse")) {
        error_ = "FUSE is not available here (/dev/fuse is missing)";
        return;
    }
    if (!RunCommand("command -v mount.exfat-fuse && command -v mkfs.exfat", out)) {
        error_ = "exFAT over FUSE needs Debian's exfat-fuse and exfatprogs";
        return;
    }
    if (!RunCommand("truncate -s 16M '" + image + "' && mkfs.exfat '" + image + "'", out)) {
        error_ = "mkfs.exfat failed: " + out;
        return;
    }
    // Run as root, the server wants a block device: a loop device over the image.
    if (!RunCommand("losetup -f --show '" + image + "'", loop_)) {
        error_ = "no loop device for the exFAT image: " + loop_;
        loop_.clear();
        return;
    }
    if (!RunCommand("mount.exfat-fuse '" + loop_ + "' '" + path_ + "'", out)) {
        error_ = "mounting exFAT over FUSE failed: " + out;
        return;
    }
    mounted_ = true;
    server_ = ServerOf(path_);
}

ExfatMount::~ExfatMount()
{
    Resume();
    if (mounted_ && umount2(path_.c_str(), 0) != 0)
        umount2(path_.c_str(), MNT_DETACH);
    if (!loop_.empty()) {
        std::string out;
        RunCommand("losetup -d '" + loop_ + "'", out);
    }
}

bool ExfatMount::Stop(int rescueAfterSeconds)
{
    if (server_ <= 0 || stopped_ || kill(server_, SIGSTOP) != 0)
        return false;
    stopped_ = true;
    watchdog_ = std::thread([this, rescueAfterSeconds] {
        std::unique_lock lock(mutex_);
        if (!resumed_.wait_for(lock, std::chrono::seconds(rescueAfterSeconds), [this] { return !stopped_; })) {
            rescued_ = true;
            kill(server_, SIGCONT);
        }
    });
    return true;
}

void ExfatMount::Resume()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    resumed_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
    if (server_ > 0)
        kill(server_, SIGCONT);
}

} // namespace testsupport
