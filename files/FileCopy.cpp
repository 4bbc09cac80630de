// The safe copy. The bytes are written aside, flushed, and only then given
// the target name with a call that refuses to replace anything (or, where the
// filesystem has none, a rename just after seeing the name free), so the name
// shows either nothing or the complete picture. No Qt here.

#include "files/FileCopy.h"
#include "files/FileCopySeam.h"
#include "files/detail/Posix.h"
#include "files/detail/TellApart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace filecopy {
namespace {

int RealFstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    return ::fstatat(dirfd, path, st, flags);
}
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenat(int dirfd, const char* path, int flags, mode_t mode)
{
    return ::openat(dirfd, path, flags, mode);
}
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealFiclone(int target, int source) { return ::ioctl(target, FICLONE, source); }
ssize_t RealCopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                          unsigned flags)
{
    return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
}
ssize_t RealPread(int fd, void* buffer, size_t length, off_t offset)
{
    return ::pread(fd, buffer, length, offset);
}
ssize_t RealPwrite(int fd, const void* buffer, size_t length, off_t offset)
{
    return ::pwrite(fd, buffer, length, offset);
}
int RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealFutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int RealFsync(int fd) { return ::fsync(fd); }
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
int RealLinkat(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags)
{
    return ::linkat(oldDirfd, oldPath, newDirfd, newPath, flags);
}
int RealRenameat2(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath,
                  unsigned flags)
{
    return ::renameat2(oldDirfd, oldPath, newDirfd, newPath, flags);
}
int RealUnlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }

constexpr SystemCalls kReal{
    RealFstatat, RealOpen,   RealOpenat,  RealFstat,  RealFiclone,
    RealCopyFileRange,       RealPread,   RealPwrite, RealFchmod,
    RealFutimens, RealFsync, RealFlock,   RealLinkat, RealRenameat2,
    RealUnlinkat,
};

SystemCalls gActive = kReal;

} // namespace

const SystemCalls& RealSystemCalls() { return kReal; }
SystemCalls& ActiveSystemCalls() { return gActive; }

} // namespace filecopy

namespace {

using detail::Cause;
using detail::Fd;
using detail::IsUnsupported;
using detail::SameInode;
using detail::Sys;

constexpr size_t kBlock = 1 << 20;
constexpr size_t kRangeChunk = size_t(1) << 30;
constexpr const char* kDifferentFile = "a different file with this name already exists";

// The copy meets more causes than the move: a new name, a size limit, a quota.
std::string Describe(int err)
{
    switch (err) {
    case EDQUOT: return "disk quota exceeded";
    case EFBIG: return "the file is too large";
    case ENAMETOOLONG: return "the name is too long";
    case EINVAL:
    case EILSEQ: return "the name is not allowed on this disk";
    case ELOOP: return "too many links in the folder's path";
    case EEXIST: return kDifferentFile;
    default: return Cause(err);
    }
}

CopyResult Failure(const std::string& target, const std::string& cause)
{
    return {CopyResult::Outcome::Failed, "Cannot copy to " + target + ": " + cause};
}

CopyResult ReadFailure(const std::string& source, const std::string& cause)
{
    return {CopyResult::Outcome::Failed, "Cannot read " + source + ": " + cause};
}

// A file-size limit must give EFBIG, not end the program. A handler the
// program set itself is left alone.
void IgnoreFileSizeSignal()
{
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
}

struct Source {
    Fd fd;
    struct stat st {};    // the opened file
    struct stat entry {}; // the path itself, a link not followed
};

// Why the source cannot be copied: the cause, and whether it is a failure to
// read it (worded "Cannot read") rather than a plain fact about it.
struct SourceProblem {
    std::string cause;
    bool reading = false;
};

SourceProblem OpenSource(const std::string& path, Source& src)
{
    const auto problem = [](int err) -> SourceProblem {
        if (err == ENOENT || err == ENOTDIR)
            return {"the picture no longer exists"};
        return {Describe(err), true};
    };
    if (Sys().fstatat(AT_FDCWD, path.c_str(), &src.entry, AT_SYMLINK_NOFOLLOW) != 0)
        return problem(errno);
    struct stat followed = src.entry;
    if (S_ISLNK(src.entry.st_mode) && Sys().fstatat(AT_FDCWD, path.c_str(), &followed, 0) != 0)
        return errno == ELOOP ? SourceProblem{"the picture is not a regular file"} : problem(errno);
    // Look before opening: opening a device can have effects of its own.
    if (!S_ISREG(followed.st_mode))
        return {"the picture is not a regular file"};
    // O_NONBLOCK: should a FIFO be swapped in meanwhile, the open returns at once.
    src.fd.reset(Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!src.fd)
        return problem(errno);
    if (Sys().fstat(src.fd.get(), &src.st) != 0)
        return problem(errno);
    if (!S_ISREG(src.st.st_mode))
        return {"the picture is not a regular file"};
    return {};
}

// Reads up to length bytes at offset, fewer only at the end of the file.
ssize_t ReadFully(int fd, char* buffer, size_t length, off_t offset)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = Sys().pread(fd, buffer + done, length - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

enum class Compared { Same, Different, Error };

// Compares the picture a with the file b; a failure to read a sets aFailed.
Compared CompareBytes(int a, int b, int& err, bool& aFailed)
{
    std::vector<char> x(kBlock), y(kBlock);
    for (off_t offset = 0;;) {
        const ssize_t n = ReadFully(a, x.data(), kBlock, offset);
        if (n < 0) {
            err = errno;
            aFailed = true;
            return Compared::Error;
        }
        const ssize_t m = ReadFully(b, y.data(), kBlock, offset);
        if (m < 0) {
            err = errno;
            return Compared::Error;
        }
        if (n != m || std::memcmp(x.data(), y.data(), size_t(n)) != 0)
            return Compared::Different;
        if (n == 0)
            return Compared::Same;
        offset += n;
    }
}

struct Standing {
    enum class Kind { Nothing, SameBytes, Taken, Error } kind;
    std::string cause = {}; // for Taken
    int err = 0;       // for Error
    bool reading = false; // for Error: reading the picture failed
};

// What stands under the target name now. Nothing there is opened unless it
// is a regular file, so a FIFO or device under that name cannot block us.
Standing Inspect(int dir, const std::string& name, const Source& src)
{
    using Kind = Standing::Kind;
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Standing{Kind::Nothing} : Standing{Kind::Error, {}, errno};
    // The picture's own entry, or a hard link to it.
    if (SameInode(st, src.entry) || SameInode(st, src.st))
        return {Kind::SameBytes};
    if (S_ISDIR(st.st_mode))
        return {Kind::Taken, "a folder with this name already exists"};
    if (S_ISLNK(st.st_mode))
        return {Kind::Taken, "a link with this name already exists"};
    if (!S_ISREG(st.st_mode))
        return {Kind::Taken, "something else with this name already exists"};
    if (st.st_size != src.st.st_size)
        return {Kind::Taken, kDifferentFile};

    Fd there(Sys().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!there) {
        if (errno == ENOENT)
            return {Kind::Nothing};
        if (errno == ELOOP)
            return {Kind::Taken, "a link with this name already exists"};
        return {Kind::Error, {}, errno};
    }
    struct stat opened {};
    if (Sys().fstat(there.get(), &opened) != 0)
        return {Kind::Error, {}, errno};
    if (!S_ISREG(opened.st_mode))
        return {Kind::Taken, "something else with this name already exists"};
    int err = 0;
    bool reading = false;
    switch (CompareBytes(src.fd.get(), there.get(), err, reading)) {
    case Compared::Same: return {Kind::SameBytes};
    case Compared::Different: return {Kind::Taken, kDifferentFile};
    case Compared::Error: break;
    }
    return {Kind::Error, {}, err, reading};
}

// A failed step of the copy: errno, and whether reading the picture failed
// rather than writing the copy.
struct Fault {
    int err = 0;
    bool reading = false;
    explicit operator bool() const { return err != 0; }
};

Fault WriteFault(int err) { return {err, false}; }
Fault ReadFault(int err) { return {err, true}; }

// Fills out with the source's bytes, the fastest way the filesystem offers.
Fault Fill(int out, const Source& src)
{
    const int in = src.fd.get();
    if (Sys().ficlone(out, in) == 0)
        return {};
    // Any refusal of a clone leaves out untouched: go on with a copy.

    off_t inOffset = 0, outOffset = 0;
    for (;;) {
        const ssize_t n = Sys().copy_file_range(in, &inOffset, out, &outOffset, kRangeChunk, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            if (inOffset >= src.st.st_size)
                return {};
            break; // some filesystems answer 0 where they cannot; read on to be sure
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            return WriteFault(errno);
        // Any other error may be either side's: the blocks below tell which.
        break;
    }

    std::vector<char> buffer(kBlock);
    for (off_t offset = inOffset;;) {
        const ssize_t n = ReadFully(in, buffer.data(), kBlock, offset);
        if (n < 0)
            return ReadFault(errno);
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = Sys().pwrite(out, buffer.data() + done, size_t(n - done), offset + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return WriteFault(errno);
            if (w == 0)
                return WriteFault(ENOSPC);
            done += w;
        }
        if (size_t(n) < kBlock)
            return {}; // a short read is the end of the file
        offset += n;
    }
}

// Refusals of permission bits or times by filesystems that cannot keep them
// (a FAT card): no reason to fail the copy.
bool IsRefusedMetadata(int err)
{
    return err == EPERM || err == EACCES || err == EINVAL || IsUnsupported(err);
}

// Permission bits and times of the source, then the flush. Returns 0 or errno.
int Finish(int out, const Source& src)
{
    if (Sys().fchmod(out, src.st.st_mode & 0777) != 0 && !IsRefusedMetadata(errno))
        return errno;
    const struct timespec times[2] = {src.st.st_atim, src.st.st_mtim};
    if (Sys().futimens(out, times) != 0 && !IsRefusedMetadata(errno))
        return errno;
    while (Sys().fsync(out) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Removes name only while it still is the file we made.
void RemoveIfOurs(int dir, const std::string& name, const struct stat& ours)
{
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(st, ours))
        Sys().unlinkat(dir, name.c_str(), 0);
}

// Makes the new name durable. If that fails the name goes again: a copy the
// caller counts as done must survive a power cut. Returns 0 or errno.
int FlushFolder(int dir, const std::string& name, const struct stat& ours)
{
    while (Sys().fsync(dir) != 0) {
        if (errno == EINTR)
            continue;
        // Folders on some network shares cannot be flushed at all.
        if (errno == EINVAL)
            return 0;
        const int err = errno;
        RemoveIfOurs(dir, name, ours);
        return err;
    }
    return 0;
}

struct Placement {
    enum class How { Done, Exists, Unsupported, Failed } how;
    Fault fault = {};
};
using How = Placement::How;

Placement Failed(Fault fault) { return {How::Failed, fault}; }
Placement Failed(int err) { return Failed(WriteFault(err)); }

Placement ViaUnnamedFile(int dir, const std::string& name, const Source& src)
{
    Fd out(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!out) {
        // Older kernels see O_TMPFILE as O_DIRECTORY and answer EISDIR.
        if (errno == EISDIR || errno == EINVAL || IsUnsupported(errno))
            return {How::Unsupported};
        return Failed(errno);
    }
    struct stat ours {};
    if (Sys().fstat(out.get(), &ours) != 0)
        return Failed(errno);
    if (Fault fault = Fill(out.get(), src))
        return Failed(fault);
    if (int err = Finish(out.get(), src))
        return Failed(err);

    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", out.get());
    if (Sys().linkat(AT_FDCWD, procPath, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST)
            return {How::Exists};
        if (errno != ENOENT)
            return Failed(errno);
        // No /proc: link the descriptor itself, which older kernels allow only with privilege.
        if (Sys().linkat(out.get(), "", dir, name.c_str(), AT_EMPTY_PATH) != 0) {
            if (errno == EEXIST)
                return {How::Exists};
            if (errno == ENOENT || errno == EPERM)
                return {How::Unsupported};
            return Failed(errno);
        }
    }
    if (int err = FlushFolder(dir, name, ours))
        return Failed(err);
    return {How::Done};
}

bool IsPartName(const char* name)
{
    const size_t prefix = std::strlen(filecopy::kPartPrefix);
    const size_t suffix = std::strlen(filecopy::kPartSuffix);
    if (std::strlen(name) != prefix + filecopy::kPartRandomLength + suffix)
        return false;
    if (std::strncmp(name, filecopy::kPartPrefix, prefix) != 0
        || std::strcmp(name + prefix + filecopy::kPartRandomLength, filecopy::kPartSuffix) != 0)
        return false;
    for (size_t i = prefix; i < prefix + filecopy::kPartRandomLength; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

std::string NewPartName()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string name = filecopy::kPartPrefix;
    for (size_t i = 0; i < filecopy::kPartRandomLength; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return name + filecopy::kPartSuffix;
}

// Removes hidden files a killed copy left behind. A running copy holds a lock
// on its file, so a file we can lock has no writer any more. Only regular
// files of this user with exactly our name pattern are touched.
void RemoveStaleParts(int dir)
{
    const int listing = Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing < 0)
        return;
    DIR* entries = fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (!IsPartName(entry->d_name))
            continue;
        Fd part(Sys().openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
        struct stat st {};
        if (!part || Sys().fstat(part.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (Sys().flock(part.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != ENOLCK && errno != EINVAL && !IsUnsupported(errno))
                continue; // a running copy holds it
            // No locks on this filesystem: only a file left alone for an hour counts as stale.
            if (std::time(nullptr) - st.st_ctime < 3600)
                continue;
        }
        RemoveIfOurs(dir, entry->d_name, st);
    }
    closedir(entries);
}

// Gives the finished hidden file the target name without replacing anything
// that stands there. 0, or errno (EEXIST when the name is taken).
int Rename(int dir, const std::string& part, const std::string& name)
{
    if (Sys().renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && !IsUnsupported(errno))
        return errno;
    // No RENAME_NOREPLACE here: a hard link does not replace either.
    if (Sys().linkat(dir, part.c_str(), dir, name.c_str(), 0) == 0) {
        // Should this fail, the hidden name is stale once we close, and the next copy removes it.
        Sys().unlinkat(dir, part.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EMLINK && errno != EINVAL && !IsUnsupported(errno))
        return errno;
    // Neither (FUSE FAT, some network shares): a plain rename, once nothing
    // stands under the name. A file another program creates under that name
    // between this look and the rename is replaced: the one gap left, and
    // only on such filesystems. It is a moment, not the length of the copy.
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return Sys().renameat2(dir, part.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
}

// The bytes go to a hidden name of our own first; only the finished,
// flushed file takes the target name, so a kill never leaves a partial
// file under it.
Placement ViaHiddenName(int dir, const std::string& name, const Source& src)
{
    RemoveStaleParts(dir);

    // The random name is ours alone, so it is removed without a second look.
    Fd out;
    std::string part;
    struct stat ours {};
    for (int attempt = 0;; ++attempt) {
        part = NewPartName();
        out.reset(Sys().openat(dir, part.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            if (errno == EEXIST && attempt < 8)
                continue;
            return Failed(errno);
        }
        // The lock tells other copies this file is in use (see RemoveStaleParts).
        while (Sys().flock(out.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        if (Sys().fstat(out.get(), &ours) != 0) {
            const int err = errno;
            Sys().unlinkat(dir, part.c_str(), 0);
            return Failed(err);
        }
        if (ours.st_nlink > 0)
            break;
        // Another copy took it for a leftover before we held the lock: take a new name.
        if (attempt >= 8)
            return Failed(EBUSY);
    }

    if (Fault fault = Fill(out.get(), src)) {
        Sys().unlinkat(dir, part.c_str(), 0);
        return Failed(fault);
    }
    if (int err = Finish(out.get(), src)) {
        Sys().unlinkat(dir, part.c_str(), 0);
        return Failed(err);
    }
    if (int err = Rename(dir, part, name)) {
        Sys().unlinkat(dir, part.c_str(), 0);
        return err == EEXIST ? Placement{How::Exists} : Failed(err);
    }
    if (int err = FlushFolder(dir, name, ours))
        return Failed(err);
    return {How::Done};
}

Placement Place(int dir, const std::string& name, const Source& src)
{
    const Placement placed = ViaUnnamedFile(dir, name, src);
    if (placed.how != How::Unsupported)
        return placed;
    return ViaHiddenName(dir, name, src);
}

} // namespace

CopyResult CopyFile(const std::string& source, const std::string& target, const FileIdentity* shown)
{
    if (source.empty())
        return {CopyResult::Outcome::Failed, "Cannot copy: no picture is shown"};
    if (target.empty())
        return {CopyResult::Outcome::Failed, "Cannot copy: no target is given"};
    if (source.find('\0') != std::string::npos || target.find('\0') != std::string::npos)
        return Failure(target, "the name is not allowed on this disk");
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return Failure(target, "no folder is given");
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = target.substr(slash + 1);
    if (name.empty())
        return Failure(target, "no file name is given");

    IgnoreFileSizeSignal();

    Source src;
    if (const SourceProblem problem = OpenSource(source, src); !problem.cause.empty())
        return problem.reading ? ReadFailure(source, problem.cause) : Failure(target, problem.cause);
    // The open file is what gets copied, so checking it leaves no gap.
    if (shown && !(IdentityOf(src.st) == *shown))
        return {CopyResult::Outcome::Changed, source.substr(source.rfind('/') + 1) + " changed since it was shown"};

    // Everything below goes through this folder's descriptor: nothing is
    // written anywhere else, and no folder is ever made.
    Fd dir(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir)
        return Failure(target, Describe(errno));

    // A name taken between the look and the link is looked at again.
    for (int attempt = 0;; ++attempt) {
        const Standing standing = Inspect(dir.get(), name, src);
        switch (standing.kind) {
        case Standing::Kind::SameBytes: return {CopyResult::Outcome::AlreadyThere, {}};
        case Standing::Kind::Taken: return Failure(target, standing.cause);
        case Standing::Kind::Error:
            return standing.reading ? ReadFailure(source, Describe(standing.err))
                                    : Failure(target, Describe(standing.err));
        case Standing::Kind::Nothing: break;
        }
        const Placement placed = Place(dir.get(), name, src);
        switch (placed.how) {
        case How::Done: return {CopyResult::Outcome::Copied, {}};
        case How::Failed:
            return placed.fault.reading ? ReadFailure(source, Describe(placed.fault.err))
                                        : Failure(target, Describe(placed.fault.err));
        case How::Exists:
        case How::Unsupported: break;
        }
        if (attempt == 3)
            return Failure(target, kDifferentFile);
    }
}

} // namespace files

namespace files::detail {

namespace {

// Whether the folder lists name exactly as given.
bool Lists(int dir, const std::string& name, bool& listed)
{
    const int listing = Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing < 0)
        return false;
    DIR* entries = fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return false;
    }
    listed = false;
    while (const dirent* entry = readdir(entries))
        if (name == entry->d_name)
            listed = true;
    closedir(entries);
    return true;
}

std::string FolderPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Apart TellApart(int fromDir, const std::string& fromName, int toDir, const std::string& toName, int& err)
{
    err = 0;
    struct stat from {}, to {};
    if (Sys().fstatat(fromDir, fromName.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0
        || Sys().fstatat(toDir, toName.c_str(), &to, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return Apart::Unknown;
    }
    // Not the inode numbers: the same on a hard link, which is another name
    // that stays, and different per spelling on a card.
    // One folder or two: an empty file of ours made in the one, looked for in
    // the other. One a killed move left here goes first.
    RemoveStaleParts(fromDir);
    Fd marker;
    std::string name;
    for (int attempt = 0; !marker; ++attempt) {
        name = NewPartName();
        marker.reset(Sys().openat(fromDir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!marker && (errno != EEXIST || attempt >= 8)) {
            err = errno;
            return Apart::Unknown;
        }
    }
    // Held, so that no other copy takes it for a leftover meanwhile.
    while (Sys().flock(marker.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat seen {};
    const bool oneFolder = Sys().fstatat(toDir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    const int lookError = errno;
    Sys().unlinkat(fromDir, name.c_str(), 0);
    if (!oneFolder) {
        if (lookError == ENOENT)
            return Apart::Other;
        err = lookError;
        return Apart::Unknown;
    }
    if (fromName == toName)
        return Apart::Same;
    // One folder: a case-insensitive disk finds one entry under both spellings
    // but lists it once, as it was written.
    bool fromListed = false, toListed = false;
    if (!Lists(fromDir, fromName, fromListed) || !Lists(fromDir, toName, toListed)) {
        err = errno;
        return Apart::Unknown;
    }
    if (fromListed && toListed)
        return Apart::Other;
    return fromListed || toListed ? Apart::Same : Apart::Unknown;
}

Apart TellApart(const std::string& from, const std::string& to, int& err)
{
    const Fd fromDir(Sys().open(FolderPart(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fromDir) {
        err = errno;
        return Apart::Unknown;
    }
    const Fd toDir(Sys().open(FolderPart(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!toDir) {
        err = errno;
        return Apart::Unknown;
    }
    return TellApart(fromDir.get(), from.substr(from.rfind('/') + 1), toDir.get(), to.substr(to.rfind('/') + 1), err);
}

} // namespace files::detail
