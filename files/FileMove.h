#pragma once
// Sorting a picture into a folder, by copy or by move. Nothing here replaces
// a file, and a move never leaves the picture in neither folder, whatever
// fails and whenever the process is killed. No Qt.

#include "files/FileIdentity.h"

#include <optional>
#include <string>

namespace files {

/// Enough to tell a file a sort wrote from any other written under the same
/// name later. Not its change time: putting it back by rename moves that.
struct WrittenFile {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtimeSeconds = 0;
    long long mtimeNanoseconds = 0;

    bool operator==(const WrittenFile&) const = default;
};

/// What stands at path, a link not followed; nothing when no name stands there.
std::optional<WrittenFile> WrittenFileAt(const std::string& path);

/// What a sort did.
struct SortResult {
    enum class Outcome {
        Written,      ///< the picture stands complete and flushed under the target name
        AlreadyThere, ///< the same bytes stood there already; nothing was written
        Taken,        ///< something else stands under the target name; nothing changed
        Changed,      ///< the picture is no longer the file that was shown; nothing changed
        SourceKept,   ///< a move wrote the target but could not remove the source: both stand
        Failed,       ///< nothing changed
    };
    Outcome outcome = Outcome::Failed;
    /// For Taken, SourceKept and Failed: what went wrong, naming the paths.
    std::string description;
    /// For Written and SourceKept: the file now under the target name.
    WrittenFile written;
    /// A move took the picture out of its folder (Written, or AlreadyThere
    /// unless the target is the picture itself).
    bool sourceRemoved = false;

    bool ok() const { return outcome == Outcome::Written || outcome == Outcome::AlreadyThere || outcome == Outcome::SourceKept; }
};

/// The safe copy (files/FileCopy.h), telling a name that is taken apart from
/// other failures and recording what it wrote.
/// With shown given, only the file that was shown is copied (else Changed).
SortResult CopyInto(const std::string& source, const std::string& target, const FileIdentity* shown = nullptr);

/// Moves the regular file source to target, a full path; the folder must exist.
///
/// On one filesystem this is one rename that never replaces anything (or a
/// link and an unlink where that rename is refused), then both folders are
/// flushed. Across filesystems, or where the rename is refused, it is the
/// safe copy; once the copy is known to hold the source's size, the source
/// is removed and its folder flushed. The same bytes already under the
/// target name count as done and the source goes, unless that file is the
/// source itself (the same inode, or its own folder spelled another way, as
/// a card's DCIM and dcim), which removes nothing. No source is removed
/// before the target is proven another entry without trusting inode numbers;
/// without that proof the source stays (SourceKept).
/// With shown given, the picture moves only while it is the file that was
/// shown (else Changed).
SortResult MoveFile(const std::string& source, const std::string& target, const FileIdentity* shown = nullptr);

/// What a removal did.
struct RemoveResult {
    enum class Outcome {
        Removed, ///< the name is gone and its folder flushed
        Changed, ///< another file stands there now; nothing removed
        Failed,  ///< nothing removed
    };
    Outcome outcome = Outcome::Failed;
    std::string description; ///< for Failed: the cause, as "no permission"
};

/// Removes path only while the file there is the one identity describes.
RemoveResult RemoveIfUnchanged(const std::string& path, const WrittenFile& identity);

/// The first name "STEM (k).EXT", k = 2, 3, ..., under which nothing stands
/// in folder. STEM and EXT split name at its last "." (a leading dot is part
/// of the stem). The name fits in 255 bytes: a longer stem is cut, never
/// inside a UTF-8 sequence. Empty when none is free up to a sane limit.
std::string FreeName(const std::string& folder, const std::string& name);

} // namespace files
