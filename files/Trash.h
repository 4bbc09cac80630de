#pragma once
// Rejecting a picture: it goes to the desktop's Trash, laid out as the
// freedesktop.org Trash does it, never deleted. The home disk's trash is
// $XDG_DATA_HOME/Trash; another disk's is $topdir/.Trash/$uid when that
// folder stands and is sticky, else $topdir/.Trash-$uid. No Qt.

#include "files/FileIdentity.h"

#include <string>
#include <vector>

namespace files {

/// One file in the trash: where it stood, and its two entries there.
struct TrashedFile {
    std::string original; ///< the full path it came from
    std::string trashed;  ///< TRASH/files/NAME
    std::string info;     ///< TRASH/info/NAME.trashinfo
};

struct TrashResult {
    enum class Outcome {
        Trashed, ///< every file is in the trash, each with its .trashinfo
        NoTrash, ///< no trash can be used on that disk (a read-only card); nothing changed
        Changed, ///< the picture is no longer the file that was shown; nothing changed
        Failed,  ///< nothing changed
    };
    Outcome outcome = Outcome::Failed;
    std::string description; ///< for all but Trashed: why, naming the file
    std::vector<TrashedFile> files; ///< for Trashed: in the order given
    bool ok() const { return outcome == Outcome::Trashed; }
};

/// The trash folder for a file at path, made if need be; empty, with why
/// set, when none can be used.
std::string TrashFolderFor(const std::string& path, std::string& why);

/// Moves the files to their disk's trash by rename, all or nothing: when one
/// cannot go, those moved go back. paths[0] is the picture, moved only while
/// it is shown (when given).
TrashResult MoveToTrash(const std::vector<std::string>& paths, const FileIdentity* shown = nullptr);

/// Puts a trashed file back under its own name, which must be free, and
/// removes its .trashinfo. Empty, or why it could not.
std::string RestoreFromTrash(const TrashedFile& file);

/// The .trashinfo that belongs to TRASH/files/NAME.
std::string TrashInfoOf(const std::string& trashed);

} // namespace files
