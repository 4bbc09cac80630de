#pragma once
// The list as read: a folder, a pattern and the folder's matching files in
// natural order. The folder is read off the window's thread and the list is
// published as the read goes, each batch merged into what came before; nothing
// of one folder is ever listed under another.

#include "run/Disk.h"
#include "run/Post.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace run {

class PictureList {
public:
    enum class State {
        Read,       ///< the entries are the folder's, as last read
        Reading,    ///< the folder is being read: the entries are what is read so far
        CannotOpen, ///< no such folder, or not one that can be read: no entries
    };

    /// Results reach the window's thread through post.
    PictureList(Post post, std::shared_ptr<Disk> disk);
    ~PictureList();
    PictureList(const PictureList&) = delete;
    PictureList& operator=(const PictureList&) = delete;

    /// Lists folder, kept as given. The entries go at once, and come back
    /// batch by batch as it is read, unless folder is the one listed already
    /// (read again, its entries stay until the read is done) or the one being
    /// read (the read goes on); a folder that is no full path cannot be opened.
    void SetFolder(const std::string& folder);
    /// Filters the folder's files as read so far; no read.
    void SetPattern(const std::string& pattern);

    const std::string& Folder() const { return folder_; }
    const std::string& Pattern() const { return pattern_; }
    State state() const { return state_; }
    const std::vector<std::string>& Entries() const { return entries_; }
    int Count() const { return int(entries_.size()); }

    /// The place of the entry that path names (the folder as given, "/", the
    /// name); -1 when none does. The place hint is looked at first.
    int Find(const std::string& path, int hint = -1) const;
    /// A file this run took out of the folder, or put back: the list follows
    /// without reading the folder again, and so do the batches of a read under way.
    void Forget(const std::string& path);
    void Add(const std::string& path);

    /// On the window's thread, after the entries or the state changed.
    std::function<void()> Published;

private:
    struct Reads;
    struct Fresh;
    void TakeBatch(std::vector<std::string>& files);
    void Finish(bool found, Fresh* fresh);
    void Split(std::vector<std::string>& files);
    void Clear();
    void Publish();

    Post post_;
    std::shared_ptr<Disk> disk_;
    std::shared_ptr<Reads> reads_; // what a read answering late checks
    std::string folder_;
    std::string pattern_ = "*";
    files::Pattern matcher_{pattern_}; // pattern_, split once
    State state_ = State::CannotOpen;
    bool again_ = false; // the listed folder is read again
    // The folder's regular files as read, each name once: those that match
    // and the others, both in natural order.
    std::vector<std::string> entries_;
    std::vector<std::string> others_;
    // Files this run took out (false) or put back (true) while the folder is
    // read: a batch read before the move must not undo it.
    std::map<std::string, bool> moved_;
};

} // namespace run
