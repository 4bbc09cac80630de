/*
 * Answers whether folders hold pictures by running disk checks in the background and posting the
 * results back. Work captures copies and a weak link to the Marks, never the object itself, so an
 * answer arriving after its destruction is dropped. Answers are stored by picture and folder on
 * the posted side, which is why the map needs no lock.
 */
#include "run/Marks.h"

#include "files/Companions.h"

namespace run {

Marks::Marks(Post post, std::shared_ptr<Disk> disk)
    : post_(std::move(post)), disk_(std::move(disk)), alive_(std::make_shared<Alive>(Alive{this}))
{
}

// Must run on the thread that runs posted work: marks is read there without a lock.
Marks::~Marks() { alive_->marks = nullptr; }

// Companions are looked up only once the folder holds the picture: that reads
// the picture's whole folder, and most pictures are not sorted yet.
static Mark LookIn(Disk& disk, const std::string& picture, const std::string& folder)
{
    Mark mark;
    mark.there = disk.SameFileStandsIn(picture, folder);
    if (!mark.there)
        return mark;
    // Only a carrier for the companions found: with a.cr2 and a.xmp beside a.jpg and just a.xmp in
    // folder, it lists a.xmp alone.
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
        // Raised before post, so the posted decrement cannot come first and Busy stays true until
        // delivery.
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

// One thread of its own: a search may read many pictures' folders, and the
// title's looks must not wait behind it.
void Marks::FindUnsorted(std::vector<std::string> pictures, std::vector<std::string> folders,
                         std::function<void(int place)> found)
{
    std::weak_ptr<Alive> alive = alive_;
    // The length is given because the name starts with a null byte, where a plain literal would
    // end. No path can contain that byte, so the key never equals a folder's.
    background_.Run(std::string("\0unsorted", 9),
                    [post = post_, disk = disk_, alive, undelivered = undelivered_, pictures = std::move(pictures),
                     folders = std::move(folders), found = std::move(found)] {
                        int place = -1;
                        // Stops at the first picture held nowhere: if the second folder holds
                        // picture 0 and none holds picture 1, place is 1 and picture 2 is not
                        // checked. No pictures gives -1; no folders gives 0 for a list that has
                        // pictures.
                        for (size_t i = 0; i < pictures.size() && place < 0; ++i) {
                            bool held = false;
                            for (size_t f = 0; f < folders.size() && !held; ++f)
                                held = disk->SameFileStandsIn(pictures[i], folders[f]);
                            if (!held)
                                place = int(i);
                        }
                        ++*undelivered;
                        post([alive, undelivered, place, found] {
                            --*undelivered;
                            const auto self = alive.lock();
                            if (self && self->marks)
                                found(place);
                        });
                    });
}

// Empty means no answer yet, unlike a Mark whose there is false.
std::optional<Mark> Marks::Known(const std::string& picture, const std::string& folder) const
{
    const auto at = known_.find({picture, folder});
    return at == known_.end() ? std::nullopt : std::optional<Mark>(at->second);
}

} // namespace run
