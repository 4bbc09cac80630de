#include "run/Marks.h"

#include "files/Companions.h"

namespace run {

Marks::Marks(Post post, std::shared_ptr<Disk> disk)
    : post_(std::move(post)), disk_(std::move(disk)), alive_(std::make_shared<Alive>(Alive{this}))
{
}

Marks::~Marks() { alive_->marks = nullptr; }

// Companions are looked up only once the folder holds the picture: that reads
// the picture's whole folder, and most pictures are not sorted yet.
static Mark LookIn(Disk& disk, const std::string& picture, const std::string& folder)
{
    Mark mark;
    mark.there = disk.SameFileStandsIn(picture, folder);
    if (!mark.there)
        return mark;
    files::SortRecord there;
    for (const std::string& companion : disk.CompanionsOf(picture))
        if (disk.SameFileStandsIn(companion, folder))
            there.companions.push_back({.source = companion});
    mark.companionKinds = files::CompanionKinds(there);
    return mark;
}

void Marks::Look(const std::string& picture, const std::string& folder)
{
    std::weak_ptr<Alive> alive = alive_;
    background_.Run(folder, [post = post_, disk = disk_, alive, undelivered = undelivered_, picture, folder] {
        const Mark mark = LookIn(*disk, picture, folder);
        ++*undelivered;
        post([alive, undelivered, picture, folder, mark] {
            --*undelivered;
            const auto self = alive.lock();
            if (!self || !self->marks)
                return;
            Marks& marks = *self->marks;
            marks.known_[{picture, folder}] = mark;
            if (marks.Answered)
                marks.Answered(picture);
        });
    });
}

std::optional<Mark> Marks::Known(const std::string& picture, const std::string& folder) const
{
    const auto at = known_.find({picture, folder});
    return at == known_.end() ? std::nullopt : std::optional<Mark>(at->second);
}

} // namespace run
