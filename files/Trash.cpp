/*
 * Moves files into a trash folder on their own disk and brings them back, by rename only, so no
 * file content is copied. For each path a usable trash folder is found or made, a free name is
 * claimed by writing its .trashinfo, and then the file is renamed in. If one path fails, those
 * already moved are restored in reverse order. Nothing is remembered between calls: the caller
 * keeps the returned entries, or rebuilds the .trashinfo path, to restore a file later.
 */
#include "files/Trash.h"

#include "files/detail/Posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string StemOf(const std::string& name)
{
    const size_t dot = name.rfind('.');
    // "a.jpg" gives "a" and "b.tar.gz" gives "b.tar"; a name whose only dot comes first, such as
    // ".x", is all stem, so a number goes after it.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsFolder(const std::string& path, bool followLinks = true)
{
    struct stat st {};
    return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

// The folder and the two inside it, private to the user; true when they stand.
bool MakeTrash(const std::string& trash, int& err)
{
    for (const std::string& folder : {trash, trash + "/files", trash + "/info"}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            err = errno;
            return false;
        }
        // mkdir also gives EEXIST for a plain file or a symbolic link of that name; the check
        // without following links turns both away.
        if (!IsFolder(folder, false)) {
            err = ENOTDIR;
            return false;
        }
    }
    return true;
}

bool MakeFolders(const std::string& path)
{
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". The final check
    // follows links, so the data folder may be one.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return IsFolder(path);
    }
}

std::string DataHome()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/')
        return data;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share";
}

// The highest folder above path on the same disk: the disk's top.
std::string TopOf(const std::string& path, dev_t device)
{
    std::string top = FolderOf(path);
    while (top != "/") {
        struct stat st {};
        const std::string up = FolderOf(top);
        // For /media/card/DCIM/a.jpg on a card mounted at /media/card, the climb goes from DCIM to
        // /media/card and stops there, as /media has another device number.
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device)
            break;
        top = up;
    }
    return top;
}

std::string PercentEncoded(const std::string& path)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127. A space, 0x20, becomes "%20";
    // slashes stay, so the path keeps its shape.
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                           || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += size_t(wrote);
    }
    // Trash renames the file only after this succeeds, so the record of where it came from is
    // synced first.
    return ::fsync(fd) == 0;
}

void Flush(const std::string& folder)
{
    // Syncing a folder helps a rename in it outlast a crash; this is best effort, and failures are
    // ignored.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A rename that never replaces a file; where the disk lacks that kind of
// rename, one made only while the name is free.
int RenameFresh(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two codes are taken as lack of support; others, such as EEXIST or EXDEV, go
    // straight to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The .trashinfo first, made exclusively, so that no two files claim one
// name; then the file by rename, which never replaces one.
std::string Trash(const std::string& path, const std::string& trash, const std::string& pathInInfo,
                  TrashedFile& moved)
{
    const std::string name = NameOf(path);
    const size_t stem = StemOf(name).size();
    for (int k = 1; k < 10000; ++k) {
        const std::string candidate
            = k == 1 ? name : name.substr(0, stem) + " (" + std::to_string(k) + ")" + name.substr(stem);
        // The second try for "a.jpg" is "a (2).jpg". moved is filled in before anything is done,
        // so it counts only when the returned text is empty.
        moved = {path, trash + "/files/" + candidate, trash + "/info/" + candidate + ".trashinfo"};
        struct stat st {};
        if (::lstat(moved.trashed.c_str(), &st) == 0)
            continue;
        const int fd = ::open(moved.info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A .trashinfo left without its file, or made just now by another program, also takes the
        // name, and the next number is tried.
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return "Cannot write " + moved.info + ": " + detail::Cause(errno);
        const bool written
            = WriteAll(fd, "[Trash Info]\nPath=" + PercentEncoded(pathInInfo) + "\nDeletionDate=" + Now() + "\n");
        // Kept now because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (!written) {
            ::unlink(moved.info.c_str());
            return "Cannot write " + moved.info + ": " + detail::Cause(err);
        }
        // When the rename fails, the claim on this name is withdrawn, since its .trashinfo would
        // describe a file that is not there.
        if (const int renameErr = RenameFresh(path, moved.trashed); renameErr != 0) {
            ::unlink(moved.info.c_str());
            if (renameErr == EEXIST)
                continue;
            return "Cannot move " + path + " to the Trash: " + detail::Cause(renameErr);
        }
        return {};
    }
    return "Cannot move " + path + " to the Trash: no free name in " + trash;
}

} // namespace

std::string TrashFolderFor(const std::string& path, std::string& why)
{
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        why = "Cannot move " + path + " to the Trash: " + detail::Cause(errno);
        return {};
    }
    int err = 0;
    const std::string data = DataHome();
    struct stat home {};
    // A rename cannot cross disks, so the home trash serves only files with its device number.
    // When the disk matches but the trash is unusable, the search ends here instead of trying the
    // disk's top.
    if (MakeFolders(data) && ::stat(data.c_str(), &home) == 0 && home.st_dev == file.st_dev) {
        if (MakeTrash(data + "/Trash", err))
            return data + "/Trash";
        why = "Cannot move " + path + " to the Trash: " + data + "/Trash cannot be used: " + detail::Cause(err);
        return {};
    }
    const std::string top = TopOf(path, file.st_dev);
    const std::string uid = std::to_string(::getuid());
    struct stat shared {};
    const std::string sharedTrash = (top == "/" ? "" : top) + "/.Trash";
    // lstat makes a symbolic link fail the folder test, and without the sticky bit users could
    // remove each other's entries; in both cases the per-user folder below is tried.
    if (::lstat(sharedTrash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)
        && MakeTrash(sharedTrash + "/" + uid, err))
        return sharedTrash + "/" + uid;
    const std::string own = (top == "/" ? "" : top) + "/.Trash-" + uid;
    if (MakeTrash(own, err))
        return own;
    // MoveToTrash looks for this exact ending so as not to say it twice; keep the two in step.
    why = "Cannot move " + NameOf(path) + " to the Trash: no trash can be used on the disk at " + top + " ("
          + detail::Cause(err) + "). Nothing was changed";
    return {};
}

TrashResult MoveToTrash(const std::vector<std::string>& paths, const FileIdentity* shown)
{
    TrashResult result;
    if (paths.empty())
        return result;
    if (shown) {
        struct stat st {};
        if (::lstat(paths[0].c_str(), &st) != 0 || !(IdentityOf(st) == *shown)) {
            result.outcome = TrashResult::Outcome::Changed;
            result.description = NameOf(paths[0]) + " changed since it was shown";
            return result;
        }
    }
    std::string why;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            why = "Cannot move " + path + " to the Trash: it no longer exists";
            break;
        }
        const std::string trash = TrashFolderFor(path, why);
        if (trash.empty()) {
            result.outcome = TrashResult::Outcome::NoTrash;
            break;
        }
        // Beside the disk's own trash the path is from the disk's top, so that
        // it still holds when the disk is mounted elsewhere.
        const std::string top = FolderOf(FolderOf(trash).ends_with("/.Trash") ? FolderOf(trash) : trash);
        const bool home = trash == DataHome() + "/Trash";
        // With the trash at /media/card/.Trash/1000 or /media/card/.Trash-1000, top is
        // /media/card, and /media/card/DCIM/a.jpg is recorded as DCIM/a.jpg; the + 1 drops the
        // slash.
        const std::string inInfo = home || top == "/" ? path : path.substr(top.size() + 1);
        TrashedFile moved;
        why = Trash(path, trash, inInfo, moved);
        if (!why.empty())
            break;
        result.files.push_back(moved);
    }
    if (why.empty()) {
        result.outcome = TrashResult::Outcome::Trashed;
        for (const TrashedFile& moved : result.files) {
            Flush(FolderOf(moved.original));
            Flush(FolderOf(moved.trashed));
        }
        return result;
    }
    for (auto it = result.files.rbegin(); it != result.files.rend(); ++it)
        RestoreFromTrash(*it);
    result.files.clear();
    // NoTrash was set in the loop and must survive; other failures that get here end as Failed.
    if (result.outcome != TrashResult::Outcome::NoTrash)
        result.outcome = TrashResult::Outcome::Failed;
    result.description = why + (paths.size() > 1 && !why.ends_with("Nothing was changed") ? ". Nothing was changed" : "");
    return result;
}

std::string RestoreFromTrash(const TrashedFile& file)
{
    // The .trashinfo is removed only after the rename has worked, so a failed restore keeps the
    // trash entry whole for another try.
    if (const int err = RenameFresh(file.trashed, file.original); err != 0)
        return "Cannot bring " + NameOf(file.original) + " back from the Trash: "
               + (err == EEXIST ? "a file of that name is in " + FolderOf(file.original) + " again" : detail::Cause(err));
    ::unlink(file.info.c_str());
    Flush(FolderOf(file.original));
    Flush(FolderOf(file.info));
    return {};
}

std::string TrashInfoOf(const std::string& trashed)
{
    // The inner FolderOf strips NAME and the outer one "files": T/files/a.jpg leads to
    // T/info/a.jpg.trashinfo.
    const std::string trash = FolderOf(FolderOf(trashed));
    return trash + "/info/" + NameOf(trashed) + ".trashinfo";
}

} // namespace files
