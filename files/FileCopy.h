#pragma once
// The safe file copy: never replaces what stands under the target name, never
// leaves a half-written file, never creates a folder. No Qt.

#include <string>

namespace files {

/// What a copy did.
struct CopyResult {
    enum class Outcome {
        Copied,       ///< the target is a new, complete, flushed copy
        AlreadyThere, ///< a file with the same bytes already stood there; nothing written
        Failed,       ///< nothing of ours stands under the target name
    };
    Outcome outcome = Outcome::Failed;
    std::string description; ///< for Failed: "Cannot copy to <target>: <cause>"

    bool ok() const { return outcome != Outcome::Failed; }
};

/// Copies the regular file source to target, a path whose last "/" splits
/// the destination folder from the file name. The folder must exist.
///
/// Whatever stands under the target name (a file, a folder, a link, even a
/// dangling one) is never replaced or changed, also when another program
/// creates it meanwhile. A file with the same bytes counts as done
/// (AlreadyThere), and so does the source itself. The copy is atomic and
/// flushed before the call returns Copied; it keeps the name byte for byte
/// and, where the filesystem allows, the modification time and permission
/// bits. Sources that are not regular files fail without blocking.
///
/// Blocks until the copy is done; safe to run off the GUI thread.
/// description names the target as given, as raw bytes (not necessarily UTF-8).
/// Ignores SIGXFSZ for the whole process unless the program handles it.
CopyResult CopyFile(const std::string& source, const std::string& target);

} // namespace files
