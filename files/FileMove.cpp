// The move. Whatever fails, the picture keeps at least one whole name: on
// one filesystem the rename is atomic, across filesystems the source goes
// only after the copy is complete and flushed under the target name. Every
// system call goes through the copy's seam, so tests can fail or kill any step.

#include "files/FileMove.h"

#include "files/FileCopy.h"
#include "files/FileCopySeam.h"
#include "files/detail/Posix.h"
#include "files/detail/TellApart.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

using detail::AsMove;
using detail::Cause;
using detail::Fd;
using detail::Identity;
using detail::IsUnsupported;
using detail::Said;
using detail::SameInode;
using detail::Sys;

struct Place {
    std::string folder;
    std::string name;
};

std::optional<Place> Split(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return std::nullopt;
    return Place{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A flush that fails after a rename loses nothing: at worst the picture
// comes back under its old name after a power cut, never under neither.
void Flush(int dir)
{
    while (Sys().fsync(dir) != 0 && errno == EINTR) {
    }
}

struct Move {
    const std::string& source;
    const std::string& target;
    Place from;
    Place to;
    int fromDir;
    int toDir;
    struct stat picture; // the source as it stood when the move began
};

bool StandsThere(int dir, const std::string& name, struct stat& st)
{
    return Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

SortResult Written(const Move& m)
{
    SortResult result;
    result.outcome = SortResult::Outcome::Written;
    result.sourceRemoved = true;
    struct stat st {};
    if (StandsThere(m.toDir, m.to.name, st))
        result.written = Identity(st);
    return result;
}

// Why the source cannot go for want of proof that the target is another
// file; empty when it is.
std::string Unproven(const Move& m, detail::Apart apart, int err)
{
    switch (apart) {
    case detail::Apart::Other: return {};
    case detail::Apart::Same: return "it is the file under " + m.target;
    case detail::Apart::Unknown: break;
    }
    return err ? Cause(err) : "it cannot be told apart from " + m.target;
}

// Removes the source only while it is the file the move began with, and only
// once the target is known to be another file. Empty when it is gone, else
// why it stays.
std::string RemoveSource(const Move& m, bool proven = false)
{
    struct stat now {};
    if (!StandsThere(m.fromDir, m.from.name, now))
        return errno == ENOENT ? std::string() : Cause(errno);
    if (!(Identity(now) == Identity(m.picture)))
        return "it changed during the move";
    if (!proven) {
        int err = 0;
        const detail::Apart apart = detail::TellApart(m.fromDir, m.from.name, m.toDir, m.to.name, err);
        if (std::string why = Unproven(m, apart, err); !why.empty())
            return why;
    }
    if (Sys().unlinkat(m.fromDir, m.from.name.c_str(), 0) != 0)
        return Cause(errno);
    Flush(m.fromDir);
    return {};
}

SortResult Kept(const Move& m, SortResult result, const std::string& why)
{
    result.outcome = SortResult::Outcome::SourceKept;
    result.sourceRemoved = false;
    result.description = m.target + " was written, but " + m.source + " cannot be removed: " + why;
    return result;
}

// The same filesystem without a rename that refuses to replace: a link does
// not replace either. The new name is flushed before the old one goes.
SortResult ByLink(const Move& m)
{
    Flush(m.toDir);
    SortResult result = Written(m);
    if (const std::string why = RemoveSource(m); !why.empty())
        return Kept(m, result, why);
    return result;
}

// The safe copy, then the source goes once the copy is known to be whole.
SortResult ByCopy(const Move& m)
{
    using Outcome = SortResult::Outcome;
    const FileIdentity picture = IdentityOf(m.picture);
    const CopyResult copied = CopyFile(m.source, m.target, &picture);
    if (copied.outcome == CopyResult::Outcome::Changed)
        return Said(Outcome::Changed, copied.description);
    struct stat there {};
    const bool looked = StandsThere(m.toDir, m.to.name, there);
    const int lookError = errno;
    if (!copied.ok()) {
        const bool taken = looked && !SameInode(there, m.picture);
        return Said(taken ? Outcome::Taken : Outcome::Failed, AsMove(copied.description));
    }
    if (looked && SameInode(there, m.picture))
        return {Outcome::AlreadyThere, {}, {}, false};
    SortResult result;
    result.outcome = copied.outcome == CopyResult::Outcome::Copied ? Outcome::Written : Outcome::AlreadyThere;
    // The same bytes may be the picture itself under another spelling of its
    // folder (a card's DCIM and dcim): then there is nothing to remove.
    bool proven = false;
    if (looked && result.outcome == Outcome::AlreadyThere) {
        int err = 0;
        const detail::Apart apart = detail::TellApart(m.fromDir, m.from.name, m.toDir, m.to.name, err);
        if (apart == detail::Apart::Same)
            return {Outcome::AlreadyThere, {}, {}, false};
        if (const std::string why = Unproven(m, apart, err); !why.empty())
            return Kept(m, result, why);
        proven = true;
    }
    // Unchecked, the copy stays beside the picture; it is never taken for whole.
    if (!looked)
        return Kept(m, result, "the copy cannot be checked: " + Cause(lookError));
    if (there.st_size != m.picture.st_size) {
        if (result.outcome == Outcome::Written && Sys().unlinkat(m.toDir, m.to.name.c_str(), 0) == 0)
            Flush(m.toDir);
        return Said(Outcome::Failed, "Cannot move to " + m.target + ": the copy does not hold the whole picture");
    }
    if (result.outcome == Outcome::Written)
        result.written = Identity(there);
    if (const std::string why = RemoveSource(m, proven); !why.empty())
        return Kept(m, result, why);
    result.sourceRemoved = true;
    return result;
}

SortResult Run(const Move& m)
{
    // The picture's own entry, or a hard link to it: nothing to do.
    struct stat there {};
    if (StandsThere(m.toDir, m.to.name, there) && SameInode(there, m.picture))
        return {SortResult::Outcome::AlreadyThere, {}, {}, false};

    if (Sys().renameat2(m.fromDir, m.from.name.c_str(), m.toDir, m.to.name.c_str(), RENAME_NOREPLACE) == 0) {
        Flush(m.toDir);
        Flush(m.fromDir);
        return Written(m);
    }
    if (errno == EINVAL || IsUnsupported(errno)) {
        if (Sys().linkat(m.fromDir, m.from.name.c_str(), m.toDir, m.to.name.c_str(), 0) == 0)
            return ByLink(m);
    }
    // Another filesystem, a name already taken, a rename or link refused:
    // the copy sorts out which, and says why where it cannot go on.
    return ByCopy(m);
}

} // namespace

std::optional<WrittenFile> WrittenFileAt(const std::string& path)
{
    struct stat st {};
    if (Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return Identity(st);
}

SortResult CopyInto(const std::string& source, const std::string& target, const FileIdentity* shown)
{
    const CopyResult copied = CopyFile(source, target, shown);
    SortResult result;
    result.description = copied.description;
    switch (copied.outcome) {
    case CopyResult::Outcome::Copied:
        result.outcome = SortResult::Outcome::Written;
        result.written = WrittenFileAt(target).value_or(WrittenFile{});
        break;
    case CopyResult::Outcome::AlreadyThere: result.outcome = SortResult::Outcome::AlreadyThere; break;
    case CopyResult::Outcome::Changed: result.outcome = SortResult::Outcome::Changed; break;
    case CopyResult::Outcome::Failed: {
        const auto there = WrittenFileAt(target);
        const auto picture = WrittenFileAt(source);
        const bool itself = there && picture && there->device == picture->device && there->inode == picture->inode;
        result.outcome = there && !itself ? SortResult::Outcome::Taken : SortResult::Outcome::Failed;
        break;
    }
    }
    return result;
}

SortResult MoveFile(const std::string& source, const std::string& target, const FileIdentity* shown)
{
    using Outcome = SortResult::Outcome;
    if (source.empty())
        return Said(Outcome::Failed, "Cannot move: no picture is shown");
    const auto from = Split(source);
    const auto to = Split(target);
    if (!to || target.find('\0') != std::string::npos)
        return Said(Outcome::Failed, "Cannot move to " + target + ": no file name is given");
    struct stat picture {};
    if (!from || source.find('\0') != std::string::npos
        || Sys().fstatat(AT_FDCWD, source.c_str(), &picture, AT_SYMLINK_NOFOLLOW) != 0)
        return Said(Outcome::Failed, "Cannot move " + source + ": the picture no longer exists");
    if (!S_ISREG(picture.st_mode))
        return Said(Outcome::Failed, "Cannot move " + source + ": it is not a regular file");
    if (shown && !(IdentityOf(picture) == *shown))
        return Said(Outcome::Changed, source.substr(source.rfind('/') + 1) + " changed since it was shown");
    const Fd fromDir(Sys().open(from->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fromDir)
        return Said(Outcome::Failed, "Cannot move " + source + ": " + Cause(errno));
    const Fd toDir(Sys().open(to->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!toDir)
        return Said(Outcome::Failed, "Cannot move to " + target + ": " + Cause(errno));
    return Run({source, target, *from, *to, fromDir.get(), toDir.get(), picture});
}

RemoveResult RemoveIfUnchanged(const std::string& path, const WrittenFile& identity)
{
    const auto place = Split(path);
    if (!place)
        return {RemoveResult::Outcome::Failed, "no file name is given"};
    const Fd dir(Sys().open(place->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir)
        return {RemoveResult::Outcome::Failed, Cause(errno)};
    struct stat st {};
    if (!StandsThere(dir.get(), place->name, st))
        return errno == ENOENT ? RemoveResult{RemoveResult::Outcome::Changed, {}}
                               : RemoveResult{RemoveResult::Outcome::Failed, Cause(errno)};
    if (!(Identity(st) == identity))
        return {RemoveResult::Outcome::Changed, {}};
    if (Sys().unlinkat(dir.get(), place->name.c_str(), 0) != 0)
        return {RemoveResult::Outcome::Failed, Cause(errno)};
    Flush(dir.get());
    return {RemoveResult::Outcome::Removed, {}};
}

std::string FreeName(const std::string& folder, const std::string& name)
{
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int k = 2; k < 10000; ++k) {
        const std::string mark = " (" + std::to_string(k) + ")";
        if (mark.size() + extension.size() >= detail::kNameMax)
            return {};
        // The stem gives way, so that the name still fits the disk.
        const std::string candidate
            = detail::CutUtf8(stem, detail::kNameMax - mark.size() - extension.size()) + mark + extension;
        struct stat st {};
        if (Sys().fstatat(AT_FDCWD, (folder + "/" + candidate).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return candidate;
    }
    return {};
}

} // namespace files
