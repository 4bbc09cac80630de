#pragma once
// Internal to files/: whether a name in one folder is another file than a
// name in another, without trusting inode numbers, which FUSE cards invent
// per spelling (DCIM/IMG_1.JPG and dcim/IMG_1.JPG answer with two).

#include <string>

namespace files::detail {

enum class Apart {
    Other,   ///< two entries (two files, or two hard links): removing the one leaves the other
    Same,    ///< one entry under two spellings: removing either loses it
    Unknown, ///< no proof either way: remove nothing
};

/// Tells the entry fromName in the open folder fromDir apart from toName in
/// toDir. A folder is the same by any spelling when an empty file of ours
/// made in the one shows up in the other; within one folder, two names are
/// two files only when the listing holds both, byte for byte. The empty file
/// has the copy's hidden name, so one a kill leaves behind goes with its leftovers.
/// For Unknown, err holds what failed (0 when nothing did but no proof came).
Apart TellApart(int fromDir, const std::string& fromName, int toDir, const std::string& toName, int& err);

/// The same for two full paths.
Apart TellApart(const std::string& from, const std::string& to, int& err);

} // namespace files::detail
