#pragma once
// The safe file copy: never replaces what stands under the target name, never
// leaves a half-written file, never creates a folder. No Qt.

#include <string>

namespace toolkit {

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

/// Copies the regular file source to target (a full path whose folder must exist).
CopyResult CopyFile(const std::string& source, const std::string& target);

} // namespace toolkit
