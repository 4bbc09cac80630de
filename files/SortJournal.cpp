#include "files/SortJournal.h"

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
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

UndoResult TakeBack(const SortRecord& sort)
{
    if (sort.wrote && !StillWhatItWrote(sort)) {
        const char* nothing = sort.kind == SortRecord::Kind::Copy ? "Nothing removed: " : "Nothing moved back: ";
        return Said(Outcome::Refused, nothing + sort.target + " is no longer the file this sort wrote");
    }
    if (sort.kind == SortRecord::Kind::Copy)
        return sort.wrote ? RemoveCopy(sort) : Said(Outcome::Undone, {});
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
    UndoResult result = TakeBack(sorts_.back());
    result.sort = sorts_.back();
    if (result.outcome != Outcome::Failed)
        sorts_.pop_back();
    return result;
}

} // namespace files
