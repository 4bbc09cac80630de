#pragma once
// The drive, folder and file lists. Folder and file names are carried as the
// bytes the filesystem holds; they become text only for display.

#include "toolkit/Controls.h"

#include <string>
#include <vector>

namespace toolkit {

/// The files of Path that match Pattern, read by position.
class FileListBox : public Control {
public:
    FileListBox();
    std::string Path() const;
    /// An empty, relative or unreadable folder is refused: the list keeps its folder.
    bool SetPath(const std::string& folder);
    std::string Pattern() const;
    /// An empty pattern is refused: the list keeps its pattern.
    bool SetPattern(const std::string& pattern);

    int ListCount() const;
    /// The entry's name, without folder; outside the list an empty name.
    std::string List(int position) const;
    /// The selected position, -1 when none.
    int ListIndex() const;
    /// Selects the entry at position and scrolls it into view; raises no Click.
    /// A position outside the list clears the selection.
    void SetListIndex(int position);

    /// A user's selection, by mouse (the current entry included) or keyboard.
    std::function<void()> Click;

private:
    void Refill();
    void Fill(std::vector<std::string> entries);
    std::string path_;
    std::string pattern_ = "*";
    std::vector<std::string> entries_;
};

/// The current folder's ancestors and its subfolders; a double-click opens one.
class DirListBox : public Control {
public:
    DirListBox();
    /// Absolute and clean: no trailing "/", except "/" itself.
    std::string Path() const;
    /// An empty, relative or missing folder is refused: the list keeps its folder.
    bool SetPath(const std::string& folder);

    /// The folder changed, by the user or by SetPath.
    std::function<void()> Change;

private:
    void Refill(const std::vector<std::string>& subfolders);
    void Open(int row);
    std::string path_;
};

/// The mounted filesystems' roots, shown only.
class DriveListBox : public Control {
public:
    DriveListBox();
};

} // namespace toolkit
