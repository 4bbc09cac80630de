/*
 * Keeps the sorts of one run as a stack and reverses the newest on request. When companions
 * travelled with the picture, the whole group is checked before anything moves; then the
 * companions and finally the picture go through one dispatcher, which removes a copy, moves or
 * copies a picture back, or restores it from the trash. A file the sort wrote is touched only
 * while it matches its recorded identity. A failed step leaves the record on the stack, while
 * success and refusal both drop it.
 */
#include "files/SortJournal.h"

#include "files/Trash.h"

namespace files {

namespace {

using Outcome = UndoResult::Outcome;

UndoResult Said(Outcome outcome, std::string description)
{
    UndoResult result;
    result.outcome = outcome;
    result.description = std::move(description);
    return result;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // Cutting "/a.jpg" at its slash would leave an empty string, so a file in the root gets "/" as
    // its folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The identity holds device, inode, size and modification time, so another file put under the same
// name does not pass.
bool StillWhatItWrote(const SortRecord& sort) { return WrittenFileAt(sort.target) == sort.written; }

UndoResult RemoveCopy(const SortRecord& sort)
{
    const RemoveResult removed = RemoveIfUnchanged(sort.target, sort.written);
    switch (removed.outcome) {
    case RemoveResult::Outcome::Removed: return Said(Outcome::Undone, {});
    case RemoveResult::Outcome::Changed:
        return Said(Outcome::Refused, "Nothing removed: " + sort.target + " is no longer the copy this sort made");
    case RemoveResult::Outcome::Failed: break;
    }
    return Said(Outcome::Failed, "Cannot remove " + sort.target + ": " + removed.description);
}

// Back by the rules of a move; a picture that found its twin there is copied
// back, since the file there is not one this run wrote.
UndoResult PutBack(const SortRecord& sort)
{
    if (WrittenFileAt(sort.source))
        return Said(Outcome::Refused, "Nothing moved back: a file named " + NameOf(sort.source) + " is in "
                                          + FolderOf(sort.source) + " again");
    // A target this sort wrote may be moved away; one that stood there before is only copied, so
    // it stays.
    const SortResult back = sort.wrote ? MoveFile(sort.target, sort.source) : CopyInto(sort.target, sort.source);
    switch (back.outcome) {
    case SortResult::Outcome::Written:
    case SortResult::Outcome::AlreadyThere: return Said(Outcome::Undone, {});
    case SortResult::Outcome::SourceKept: return Said(Outcome::Undone, back.description);
    case SortResult::Outcome::Taken: return Said(Outcome::Refused, back.description);
    case SortResult::Outcome::Failed: break;
    }
    return Said(Outcome::Failed, back.description);
}

// Why a sort can no longer be taken back; empty when it can.
std::string Refusal(const SortRecord& sort)
{
    if (sort.wrote && !StillWhatItWrote(sort)) {
        const char* nothing = sort.kind == SortRecord::Kind::Copy ? "Nothing removed: " : "Nothing moved back: ";
        return nothing + sort.target + " is no longer the file this sort wrote";
    }
    // A copy puts nothing back at its source, so an occupied source name stops only a move or a
    // trashing that emptied it.
    if (sort.kind != SortRecord::Kind::Copy && sort.sourceRemoved && WrittenFileAt(sort.source))
        return "Nothing moved back: a file named " + NameOf(sort.source) + " is in " + FolderOf(sort.source) + " again";
    return {};
}

// Out of the trash by rename, and its .trashinfo goes with it.
UndoResult OutOfTrash(const SortRecord& sort)
{
    // For a picture without companions, an occupied source name ends as Failed, not Refused, so
    // the sort stays in the history and can be tried again once the name is free.
    const std::string why = RestoreFromTrash({sort.source, sort.target, TrashInfoOf(sort.target)});
    return why.empty() ? Said(Outcome::Undone, {}) : Said(Outcome::Failed, why);
}

UndoResult TakeBack(const SortRecord& sort)
{
    // Repeats the test in Refusal because a sort without companions does not go through that one.
    if (sort.wrote && !StillWhatItWrote(sort)) {
        const char* nothing = sort.kind == SortRecord::Kind::Copy ? "Nothing removed: " : "Nothing moved back: ";
        return Said(Outcome::Refused, nothing + sort.target + " is no longer the file this sort wrote");
    }
    if (sort.kind == SortRecord::Kind::Copy)
        return sort.wrote ? RemoveCopy(sort) : Said(Outcome::Undone, {});
    if (sort.kind == SortRecord::Kind::Trash)
        return OutOfTrash(sort);
    if (!sort.sourceRemoved)
        return Said(Outcome::Undone, {});
    return PutBack(sort);
}

} // namespace

void SortJournal::Record(SortRecord sort) { sorts_.push_back(std::move(sort)); }

UndoResult SortJournal::UndoLast()
{
    if (sorts_.empty())
        return {};
    SortRecord& sort = sorts_.back();
    // With one companion already back, refusing the next file would split the group, so all are
    // checked before the first one moves.
    if (!sort.companions.empty()) {
        std::string why = Refusal(sort);
        for (const SortRecord& companion : sort.companions)
            if (why.empty())
                why = Refusal(companion);
        if (!why.empty()) {
            UndoResult refused = Said(Outcome::Refused, std::move(why));
            refused.sort = sort;
            sorts_.pop_back();
            return refused;
        }
    }
    // Companions first: each one back leaves the record, so a failure can be
    // tried again from where it stopped.
    std::string notes;
    while (!sort.companions.empty()) {
        UndoResult back = TakeBack(sort.companions.back());
        if (back.outcome == Outcome::Failed) {
            // The copy handed out lists only the companions still to be taken back: of three, when
            // the second attempt fails, two remain.
            back.sort = sort;
            return back;
        }
        if (!back.description.empty())
            notes += (notes.empty() ? "" : "; ") + back.description;
        sort.companions.pop_back();
    }
    UndoResult result = TakeBack(sort);
    // Copied before pop_back below, which destroys the record that sort refers to.
    result.sort = sort;
    if (result.outcome == Outcome::Undone && !notes.empty())
        result.description += (result.description.empty() ? "" : "; ") + notes;
    if (result.outcome != Outcome::Failed)
        sorts_.pop_back();
    return result;
}

} // namespace files
