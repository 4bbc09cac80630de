#pragma once
// The safe file copy: never replaces what stands under the target name, never
// leaves a half-written file, never creates a folder. No Qt.

#include "files/FileIdentity.h"

#include <string>

namespace files {

/// What a copy did.
struct CopyResult {
    enum class Outcome {
        Copied,       ///< the target is a new, complete, flushed copy
        AlreadyThere, ///< a file with the same bytes already stood there; nothing written
        Changed,      ///< the source is no longer the file that was shown; nothing written
        Failed,       ///< nothing of ours stands under the target name
    };
    Outcome outcome = Outcome::Failed;
    /// for Failed: "Cannot copy to <target>: <cause>", or "Cannot read <source>: <cause>"
    /// when reading the source failed; for Changed: "<source's name> changed since it was shown"
    std::string description;

    bool ok() const { return outcome == Outcome::Copied || outcome == Outcome::AlreadyThere; }
};

/// Copies the regular file source to target, a path whose last "/" splits
/// the destination folder from the file name. The folder must exist.
///
/// Whatever stands under the target name (a file, a folder, a link, even a
/// dangling one) is never replaced or changed, also when another program
/// creates it meanwhile (one exception: where the filesystem has neither a
/// rename that refuses to replace nor hard links, as FUSE FAT, a file created
/// in the moment between the last look and the rename is replaced). A file
/// with the same bytes counts as done
/// (AlreadyThere), and so does the source itself. The copy is atomic and
/// flushed before the call returns Copied; it keeps the name byte for byte
/// and, where the filesystem allows, the modification time and permission
/// bits. Sources that are not regular files fail without blocking.
///
/// Blocks until the copy is done; safe to run off the GUI thread.
/// description names the target as given, as raw bytes (not necessarily UTF-8).
/// Ignores SIGXFSZ for the whole process unless the program handles it.
///
/// With shown given, the source is opened once and copied only if that open
/// file has this identity (else Changed): the bytes copied are those of the
/// file that was shown, even when the name is given to another file meanwhile.
CopyResult CopyFile(const std::string& source, const std::string& target,
                    const FileIdentity* shown = nullptr);

} // namespace files
