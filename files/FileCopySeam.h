#pragma once
// The system calls the copy makes, gathered in one table so tests can fail
// any step on real files, including the fallbacks for filesystems that lack
// unnamed temporary files or a rename that does not replace.

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace files::filecopy {

/// The calls CopyFile() makes. Each behaves like the system call of the same
/// name: -1 and errno on failure.
struct SystemCalls {
    int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    /// ioctl(target, FICLONE, source)
    int (*ficlone)(int target, int source);
    ssize_t (*copy_file_range)(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                               unsigned flags);
    ssize_t (*pread)(int fd, void* buffer, size_t length, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t length, off_t offset);
    int (*fchmod)(int fd, mode_t mode);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*fsync)(int fd);
    int (*flock)(int fd, int operation);
    int (*linkat)(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags);
    int (*renameat2)(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath,
                     unsigned flags);
    int (*unlinkat)(int dirfd, const char* path, int flags);
};

/// The real system calls.
const SystemCalls& RealSystemCalls();

/// The table CopyFile() uses. Tests swap entries and put RealSystemCalls()
/// back afterwards; not guarded, so swap it only while no copy runs.
SystemCalls& ActiveSystemCalls();

/// Where a filesystem has no unnamed temporary files, the bytes go to a
/// hidden file ".sorvane-" + 12 letters or digits + ".part" first. A copy
/// killed mid-way may leave one; the next copy into that folder removes it
/// once no running copy holds it.
inline constexpr const char* kPartPrefix = ".sorvane-";
inline constexpr const char* kPartSuffix = ".part";
inline constexpr std::size_t kPartRandomLength = 12;

} // namespace files::filecopy
