#include "run/PictureList.h"

#include "run/FolderReads.h"

#include <algorithm>

namespace run {

// A read that answers after its list is gone, or after another folder was
// asked for, is dropped.
struct PictureList::Reads {
    PictureList* list = nullptr;
    unsigned newest = 0;
};

PictureList::PictureList(Post post, std::shared_ptr<Disk> disk)
    : post_(std::move(post)), disk_(std::move(disk)), reads_(std::make_shared<Reads>())
{
    reads_->list = this;
}

PictureList::~PictureList() { reads_->list = nullptr; }

static std::string NameIn(const std::string& folder, const std::string& path)
{
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return {};
    const std::string name = path.substr(folder.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

void PictureList::SetFolder(const std::string& folder)
{
    const unsigned read = ++reads_->newest;
    const bool again = folder == folder_ && state_ == State::Read;
    folder_ = folder;
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
        state_ = State::CannotOpen;
        files_.clear();
        Refilter();
        return;
    }
    if (!again) {
        state_ = State::Reading;
        files_.clear();
        Refilter();
    }
    std::weak_ptr<Reads> reads = reads_;
    ReadFolder(disk_, folder, [post = post_, reads, read](const std::optional<files::FolderEntries>& entries) {
        // One copy of the names on the way: a big folder's names are most of the memory.
        auto names = std::make_shared<std::vector<std::string>>();
        if (entries)
            *names = entries->files;
        post([reads, read, names, found = entries.has_value()] {
            const auto alive = reads.lock();
            if (!alive || !alive->list || alive->newest != read)
                return;
            PictureList& list = *alive->list;
            list.state_ = found ? State::Read : State::CannotOpen;
            list.files_ = std::move(*names);
            list.Refilter();
        });
    });
}

void PictureList::SetPattern(const std::string& pattern)
{
    pattern_ = pattern;
    matcher_ = files::Pattern(pattern);
    Refilter();
}

void PictureList::Refilter()
{
    entries_.clear();
    entries_.shrink_to_fit();
    entries_.reserve(files_.size());
    for (const std::string& name : files_)
        if (matcher_.Matches(name))
            entries_.push_back(name);
    Publish();
}

void PictureList::Publish()
{
    if (Published)
        Published();
}

int PictureList::Find(const std::string& path, int hint) const
{
    const std::string name = NameIn(folder_, path);
    if (name.empty())
        return -1;
    if (hint >= 0 && hint < Count() && entries_[std::size_t(hint)] == name)
        return hint;
    const auto at = std::find(entries_.begin(), entries_.end(), name);
    return at == entries_.end() ? -1 : int(at - entries_.begin());
}

// One name in or out of both lists: a move in a big folder refilters nothing.
void PictureList::Forget(const std::string& path)
{
    const std::string name = NameIn(folder_, path);
    if (name.empty() || state_ != State::Read)
        return;
    std::erase(files_, name);
    std::erase(entries_, name);
    Publish();
}

void PictureList::Add(const std::string& path)
{
    const std::string name = NameIn(folder_, path);
    if (name.empty() || state_ != State::Read || std::count(files_.begin(), files_.end(), name))
        return;
    files_.insert(std::upper_bound(files_.begin(), files_.end(), name, files::NaturalLess), name);
    if (matcher_.Matches(name))
        entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), name, files::NaturalLess), name);
    Publish();
}

} // namespace run
