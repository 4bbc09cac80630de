#pragma once
// Files and folders for tests on real filesystems: bytes to write, what a
// folder holds, and a small tmpfs of a test's own.

#include "tests/support/TempDir.h"

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

/// Runs a shell command; what it printed, errors included and without the
/// last line break, goes to output. True when it exited with 0.
bool RunCommand(const std::string& command, std::string& output);

/// size bytes of noise, the same for the same seed.
std::string RandomBytes(std::size_t size, unsigned seed);

/// The names in a folder, sorted, as raw bytes; {"<no folder>"} when it
/// cannot be listed.
std::vector<std::string> Names(const std::string& folder);

/// A tmpfs mounted for one test, for another filesystem, a full one or a
/// read-only one; unmounted afterwards.
class Tmpfs {
public:
    /// options as mount(8) takes them, such as "size=2m".
    explicit Tmpfs(const std::string& options);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    /// Why there is no mount, for a test's skip message.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    /// Remounts it read-only.
    bool MakeReadOnly();

private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace testsupport
