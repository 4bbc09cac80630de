#pragma once
// A small exFAT filesystem served by FUSE (Debian's exfat-fuse), mounted for
// one test: no unnamed temporary files, no rename that refuses to replace, no
// hard links. Its server can be stopped to make an unresponsive mount.

#include "tests/support/TempDir.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace testsupport {

class ExfatMount {
public:
    ExfatMount();
    ~ExfatMount();
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool mounted() const { return mounted_; }
    /// Why there is no mount, for a test's skip message.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    /// Stops (SIGSTOP) the filesystem's server, so the mount answers nothing,
    /// until Resume(); should that not come within rescueAfterSeconds (the
    /// code under test waits on the mount), it resumes by itself and rescued()
    /// says so.
    bool Stop(int rescueAfterSeconds = 10);
    void Resume();
    bool rescued() const { return rescued_; }

private:
    TempDir dir_;
    std::string path_;
    std::string loop_;
    std::string error_;
    pid_t server_ = -1;
    bool mounted_ = false;
    std::mutex mutex_;
    std::condition_variable resumed_;
    bool stopped_ = false;
    std::atomic<bool> rescued_{false};
    std::thread watchdog_;
};

} // namespace testsupport
