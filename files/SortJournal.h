#pragma once
// The sorts of this run, last first, and taking them back. An undo removes
// only a file this run wrote, and only while it is still that file. No Qt.

#include "files/FileMove.h"

#include <string>
#include <vector>

namespace files {

/// One sort as it was done.
struct SortRecord {
    enum class Kind { Copy, Move, Trash };
    Kind kind = Kind::Copy;
    std::string source; ///< where the picture stood
    std::string target; ///< where it was sorted to; for Trash, TRASH/files/NAME
    /// The sort wrote the target; false when the same bytes stood there already.
    bool wrote = false;
    WrittenFile written;       ///< what it wrote, when it wrote
    bool sourceRemoved = false; ///< a move took the picture out of its folder
    std::string label;          ///< the caller's name for the destination
    /// The files that travelled with the picture, each as its own sort.
    std::vector<SortRecord> companions;
};

/// What an undo did.
struct UndoResult {
    enum class Outcome {
        Undone,  ///< the picture stands in its folder under its name; what this sort wrote is gone
        Refused, ///< nothing changed, and this sort can no longer be taken back
        Failed,  ///< nothing changed; the sort stays in the history to be tried again
        Empty,   ///< nothing to undo
    };
    Outcome outcome = Outcome::Empty;
    std::string description; ///< for Refused and Failed: why, naming the paths
    SortRecord sort;         ///< the sort it was about
};

/// The history of one run; it is not kept anywhere.
class SortJournal {
public:
    void Record(SortRecord sort);
    bool Empty() const { return sorts_.empty(); }

    /// Takes back the last sort still in the history. A copy's file goes
    /// only while it has the device, inode, size and modification time it
    /// was written with. A move goes back by the rules of a move, and only
    /// while its name in its own folder is free. A sort that found the same
    /// bytes there wrote nothing, so its undo removes nothing; where a move
    /// removed the picture, it is copied back. Companions go back with
    /// their picture: when any of them can no longer be taken back, nothing is.
    UndoResult UndoLast();

private:
    std::vector<SortRecord> sorts_;
};

} // namespace files
