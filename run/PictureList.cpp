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

// The listed folder read again: its files, merged on the reading thread,
// take the place of the entries once the read is done.
struct PictureList::Fresh {
    std::vector<std::string> files;
};

PictureList::PictureList(Post post, std::shared_ptr<Disk> disk)
    : post_(std::move(post)), disk_(std::move(disk)), reads_(std::make_shared<Reads>())
{
    reads_->list = this;
}

PictureList::~PictureList() { reads_->list = nullptr; }

namespace {

std::string NameIn(const std::string& folder, const std::string& path)
{
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return {};
    const std::string name = path.substr(folder.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

std::vector<std::string>::iterator Where(std::vector<std::string>& names, const std::string& name)
{
    return std::lower_bound(names.begin(), names.end(), name, files::NaturalLess);
}

bool Holds(std::vector<std::string>& names, const std::string& name)
{
    const auto at = Where(names, name);
    return at != names.end() && *at == name;
}

// Both in natural order: more's names go in among names by moves, from the
// back, so that no second list is made; a name in both is kept once.
void MergeIn(std::vector<std::string>& names, std::vector<std::string>& more)
{
    std::size_t i = names.size(), j = more.size();
    names.resize(i + j);
    std::size_t k = names.size();
    while (j > 0) {
        if (i > 0 && files::NaturalLess(more[j - 1], names[i - 1]))
            names[--k] = std::move(names[--i]);
        else if (i > 0 && more[j - 1] == names[i - 1])
            --j;
        else
            names[--k] = std::move(more[--j]);
    }
    names.erase(names.begin() + std::ptrdiff_t(i), names.begin() + std::ptrdiff_t(k));
    more = {};
}

// Keeps the names that match in place, in their order, and gives the others.
std::vector<std::string> SplitOff(std::vector<std::string>& names, const files::Pattern& matcher)
{
    std::vector<std::string> others;
    auto keep = names.begin();
    for (std::string& name : names) {
        if (!matcher.Matches(name)) {
            others.push_back(std::move(name));
            continue;
        }
        if (&*keep != &name)
            *keep = std::move(name);
        ++keep;
    }
    names.erase(keep, names.end());
    return others;
}

} // namespace

void PictureList::SetFolder(const std::string& folder)
{
    if (folder == folder_ && (state_ == State::Reading || again_))
        return;
    const unsigned read = ++reads_->newest;
    const bool again = folder == folder_ && state_ == State::Read;
    folder_ = folder;
    moved_.clear();
    again_ = false;
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
        state_ = State::CannotOpen;
        Clear();
        Publish();
        return;
    }
    if (!again) {
        state_ = State::Reading;
        Clear();
        Publish();
    }
    again_ = again;
    const auto fresh = again ? std::make_shared<Fresh>() : nullptr;
    const std::weak_ptr<Reads> reads = reads_;
    auto current = [reads, read]() -> PictureList* {
        const auto alive = reads.lock();
        return alive && alive->newest == read ? alive->list : nullptr;
    };
    ReadFolder(
        disk_, folder,
        [post = post_, current, fresh](std::vector<std::string>&& files) {
            if (fresh) {
                MergeIn(fresh->files, files);
                return;
            }
            auto batch = std::make_shared<std::vector<std::string>>(std::move(files));
            post([current, batch] {
                if (PictureList* list = current())
                    list->TakeBatch(*batch);
            });
        },
        [post = post_, current, fresh](const std::optional<std::vector<std::string>>& subfolders) {
            post([current, fresh, found = subfolders.has_value()] {
                if (PictureList* list = current())
                    list->Finish(found, fresh.get());
            });
        });
}

// A batch read before a move carries what the move changed: the list keeps the move.
void PictureList::TakeBatch(std::vector<std::string>& files)
{
    if (!moved_.empty())
        std::erase_if(files, [this](const std::string& name) { return moved_.count(name) > 0; });
    std::vector<std::string> others = SplitOff(files, matcher_);
    MergeIn(entries_, files);
    MergeIn(others_, others);
    Publish();
}

void PictureList::Finish(bool found, Fresh* fresh)
{
    state_ = found ? State::Read : State::CannotOpen;
    if (!found) {
        Clear();
    } else if (fresh) {
        std::vector<std::string>& files = fresh->files;
        for (const auto& [name, back] : moved_) {
            const auto at = Where(files, name);
            const bool there = at != files.end() && *at == name;
            if (back && !there)
                files.insert(at, name);
            else if (!back && there)
                files.erase(at);
        }
        Clear();
        others_ = SplitOff(files, matcher_);
        entries_ = std::move(files);
    }
    again_ = false;
    moved_.clear();
    Publish();
}

void PictureList::SetPattern(const std::string& pattern)
{
    pattern_ = pattern;
    matcher_ = files::Pattern(pattern);
    MergeIn(entries_, others_);
    others_ = SplitOff(entries_, matcher_);
    Publish();
}

void PictureList::Clear()
{
    entries_ = {};
    others_ = {};
}

void PictureList::Publish()
{
    if (Published)
        Published();
}

// The entries are in natural order, so a place is found by halves.
int PictureList::Find(const std::string& path, int hint) const
{
    const std::string name = NameIn(folder_, path);
    if (name.empty())
        return -1;
    if (hint >= 0 && hint < Count() && entries_[std::size_t(hint)] == name)
        return hint;
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), name, files::NaturalLess);
    return at != entries_.end() && *at == name ? int(at - entries_.begin()) : -1;
}

// One name in or out of the lists: a move in a big folder refilters nothing.
void PictureList::Forget(const std::string& path)
{
    const std::string name = NameIn(folder_, path);
    if (name.empty() || state_ == State::CannotOpen)
        return;
    if (state_ == State::Reading || again_)
        moved_[name] = false;
    for (std::vector<std::string>* names : {&entries_, &others_}) {
        const auto at = Where(*names, name);
        if (at != names->end() && *at == name)
            names->erase(at);
    }
    Publish();
}

void PictureList::Add(const std::string& path)
{
    const std::string name = NameIn(folder_, path);
    if (name.empty() || state_ == State::CannotOpen)
        return;
    if (state_ == State::Reading || again_)
        moved_[name] = true;
    if (Holds(entries_, name) || Holds(others_, name))
        return;
    std::vector<std::string>& into = matcher_.Matches(name) ? entries_ : others_;
    into.insert(Where(into, name), name);
    Publish();
}

} // namespace run
