#pragma once
// Internal to files/: what the copy, the move and the companions' sort share
// on top of the system calls, which all go through the copy's seam.

#include "files/FileCopySeam.h"
#include "files/FileMove.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace files::detail {

inline const filecopy::SystemCalls& Sys() { return filecopy::ActiveSystemCalls(); }

/// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

inline WrittenFile Identity(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

inline bool SameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// The filesystem or kernel lacks the call, as opposed to refusing it.
inline bool IsUnsupported(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY; }

/// An errno in the words a message box shows after "Cannot ...: ".
inline std::string Cause(int err)
{
    switch (err) {
    case ENOSPC: return "disk full";
    case EROFS: return "read-only filesystem";
    case EACCES:
    case EPERM: return "no permission";
    case ENOENT: return "no such folder";
    case ENOTDIR: return "not a folder";
    case EIO: return "read or write error on the disk";
    default: break;
    }
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

/// The longest file name most disks take, in bytes (ext4, and UTF-8 as
/// FAT and exFAT count 255 characters, never fewer bytes).
inline constexpr std::size_t kNameMax = 255;

/// text cut to at most bytes, never inside a UTF-8 sequence.
inline std::string CutUtf8(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

/// A result with nothing but its outcome and description.
inline SortResult Said(SortResult::Outcome outcome, std::string description)
{
    SortResult result;
    result.outcome = outcome;
    result.description = std::move(description);
    return result;
}

/// The copy's words, said of a move.
inline std::string AsMove(std::string description)
{
    const std::string copy = "Cannot copy";
    if (description.compare(0, copy.size(), copy) == 0)
        description.replace(0, copy.size(), "Cannot move");
    return description;
}

} // namespace files::detail
