#pragma once
// The drive, folder and file lists. Folder and file names are carried as the
// bytes the filesystem holds; they become text only for display.

#include "run/PictureList.h"
#include "toolkit/Controls.h"

#include <memory>
#include <string>
#include <vector>

namespace toolkit {

/// The files of Path that match Pattern, read by position: it shows a list
/// of the run's, read off the window's thread, growing as the folder is read.
/// While it has no entry yet, it says it is reading the folder.
class FileListBox : public Control {
public:
    FileListBox();
    ~FileListBox() override;
    /// Shows list from now on; a list with no folder yet starts in the working folder.
    void ShowList(run::PictureList& list);

    std::string Path() const;
    /// Lists folder, as given; one that cannot be opened (an empty text
    /// included) leaves the list empty. Returns at once: the entries come
    /// when the folder answers.
    bool SetPath(const std::string& folder);
    std::string Pattern() const;
    /// An empty pattern is refused: the list keeps its pattern.
    bool SetPattern(const std::string& pattern);

    int ListCount() const;
    /// The entry's name, without folder; outside the list an empty name.
    std::string List(int position) const;
    /// The place of the entry that path names (Path, "/", the name); -1 when
    /// none. The place hint is looked at first.
    int Find(const std::string& path, int hint = -1) const;
    /// A file moved out of the folder, or back in: the list follows without a read.
    void Forget(const std::string& path);
    void Add(const std::string& path);
    /// The folder is still being read: the entries are what is read so far.
    bool Reading() const;
    /// The selected position, -1 when none.
    int ListIndex() const;
    /// Selects the entry at position and scrolls it into view, unless it is
    /// the entry selected already, at a new place; raises no Click. A
    /// position outside the list clears the selection.
    void SetListIndex(int position);

    /// A user's selection, by mouse (the current entry included) or keyboard.
    std::function<void()> Click;
    /// The entries changed: a batch of a folder came, the pattern or a file changed.
    std::function<void()> Listed;

private:
    void Refill();
    std::string PathAt(int position) const;
    run::PictureList* list_ = nullptr;
    // The selected entry and the one at the top of the view, by path: they
    // stay as more of the folder comes in around them.
    std::string selected_;
    std::string top_;
    bool refilling_ = false;
};

/// The current folder's ancestors and its subfolders; a double-click opens one.
class DirListBox : public Control {
public:
    DirListBox();
    /// Absolute and clean: no trailing "/", except "/" itself.
    std::string Path() const;
    /// Moves to folder once it answers, off the window's thread, and raises
    /// Change then; an empty or relative folder is refused at once, and one
    /// that cannot be opened when it answers. The newest folder asked wins.
    bool SetPath(const std::string& folder);
    /// A folder asked for has not answered yet.
    bool Reading() const;

    /// The folder changed, by the user or by SetPath.
    std::function<void()> Change;

private:
    void Refill(const std::vector<std::string>& subfolders);
    void ShowIcons();
    void Open(int row);
    std::string path_;
    std::string asked_; // the newest folder asked for, until it answers
    bool filled_ = false; // its subfolders are listed
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// The mounted filesystems' roots, shown only.
class DriveListBox : public Control {
public:
    DriveListBox();
};

} // namespace toolkit
