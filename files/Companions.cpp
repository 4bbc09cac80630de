// A picture's companions and the sort that takes them along. A move first
// places every member at its target, by a hard link on one filesystem or the
// safe copy across, and only then removes the sources, so a failure half-way
// leaves every source where it was and takes away only what this sort wrote.
// The calls go through the copy's seam, so tests can fail any step.

#include "files/Companions.h"

#include "files/FileCopySeam.h"
#include "files/Settings.h"
#include "files/detail/Posix.h"
#include "files/detail/TellApart.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

using detail::AsMove;
using detail::Identity;
using detail::Said;
using detail::Sys;

// The RAW formats of the common cameras, lower case.
constexpr std::array<std::string_view, 27> kRawExtensions = {
    "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "iiq", "k25", "kdc", "mef", "mos", "mrw",
    "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f", "gpr",
};

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// STEM and .EXT split at the last "."; a leading dot is part of the stem.
std::string StemOf(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ExtensionOf(const std::string& name) { return name.substr(StemOf(name).size()); }

// What a camera writes beside its RAW when it shoots both.
constexpr std::array<std::string_view, 4> kTwinExtensions = {"jpg", "jpeg", "heic", "heif"};

// 0 for a RAW or, beside a RAW, its JPEG or HEIC twin; 1 for a sidecar, 2
// for an edit file, -1 for no companion. The pair travels whichever of the
// two the list shows.
int KindOf(const std::string& pictureName, const std::string& name)
{
    const std::string picture = Lower(pictureName);
    const std::string candidate = Lower(name);
    const std::string stem = Lower(StemOf(pictureName));
    if (candidate == picture || candidate.size() <= stem.size() || candidate.compare(0, stem.size(), stem) != 0
        || candidate[stem.size()] != '.')
        return -1;
    const std::string rest = candidate.substr(stem.size() + 1);
    const auto isRaw = [](std::string_view extension) {
        return std::find(kRawExtensions.begin(), kRawExtensions.end(), extension) != kRawExtensions.end();
    };
    const auto isTwin = [](std::string_view extension) {
        return std::find(kTwinExtensions.begin(), kTwinExtensions.end(), extension) != kTwinExtensions.end();
    };
    const std::string ownExtension = Lower(ExtensionOf(pictureName));
    const bool pictureIsRaw = ownExtension.size() > 1 && isRaw(std::string_view(ownExtension).substr(1));
    if (isRaw(rest) || (pictureIsRaw && isTwin(rest)))
        return 0;
    // NAME.xmp, NAME.EXT.xmp, and the sidecar of the RAW twin as some editors name it.
    const std::string_view xmp = ".xmp";
    if (rest == "xmp" || candidate == picture + ".xmp"
        || (rest.size() > xmp.size() && rest.ends_with(xmp) && isRaw(std::string_view(rest).substr(0, rest.size() - xmp.size())))
        || (pictureIsRaw && rest.size() > xmp.size() && rest.ends_with(xmp)
            && isTwin(std::string_view(rest).substr(0, rest.size() - xmp.size()))))
        return 1;
    if (rest == "aae")
        return 2;
    return -1;
}

bool Stands(const std::string& path)
{
    struct stat st {};
    return Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Flush(const std::string& folder)
{
    const int dir = Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0)
        return;
    while (Sys().fsync(dir) != 0 && errno == EINTR) {
    }
    ::close(dir);
}

// One member of the group on its way.
struct Member {
    std::string source;
    std::string target;
    const FileIdentity* shown = nullptr;
    SortResult placed{};
    WrittenFile original{}; // the source as it stood when it was placed
    bool itself = false;    // the target is the source, by any name
};

// A member at its target while its source stays: a hard link on one
// filesystem, else the safe copy, which also tells the same bytes already
// there from a name taken.
SortResult Place(Member& m)
{
    using Outcome = SortResult::Outcome;
    struct stat picture {};
    if (Sys().fstatat(AT_FDCWD, m.source.c_str(), &picture, AT_SYMLINK_NOFOLLOW) != 0)
        return Said(Outcome::Failed, "Cannot move " + m.source + ": it no longer exists");
    if (!S_ISREG(picture.st_mode))
        return Said(Outcome::Failed, "Cannot move " + m.source + ": it is not a regular file");
    if (m.shown && !(IdentityOf(picture) == *m.shown))
        return Said(Outcome::Changed, NameOf(m.source) + " changed since it was shown");
    m.original = Identity(picture);
    struct stat there {};
    if (Sys().fstatat(AT_FDCWD, m.target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == picture.st_dev
        && there.st_ino == picture.st_ino) {
        m.itself = true;
        return Said(Outcome::AlreadyThere, {});
    }
    struct stat folder {};
    const std::string into = FolderOf(m.target);
    if (Sys().fstatat(AT_FDCWD, into.c_str(), &folder, 0) == 0 && folder.st_dev == picture.st_dev
        && Sys().linkat(AT_FDCWD, m.source.c_str(), AT_FDCWD, m.target.c_str(), 0) == 0) {
        if (Sys().fstatat(AT_FDCWD, m.target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0
            && there.st_ino == picture.st_ino) {
            Flush(into);
            SortResult result = Said(Outcome::Written, {});
            result.written = Identity(there);
            return result;
        }
        // Another file took the source's name in the moment before the link.
        Sys().unlinkat(AT_FDCWD, m.target.c_str(), 0);
        return Said(Outcome::Changed, NameOf(m.source) + " changed during the move");
    }
    const FileIdentity looked = IdentityOf(picture);
    SortResult copied = CopyInto(m.source, m.target, &looked);
    copied.description = AsMove(copied.description);
    return copied;
}

// Takes away what the members before failed wrote. Empty, or what stays.
std::string Withdraw(const std::vector<Member>& members, size_t upTo)
{
    std::string stays;
    for (size_t i = 0; i < upTo; ++i) {
        if (members[i].placed.outcome != SortResult::Outcome::Written)
            continue;
        const RemoveResult removed = RemoveIfUnchanged(members[i].target, members[i].placed.written);
        if (removed.outcome == RemoveResult::Outcome::Failed)
            stays += "; " + members[i].target + " stays: " + removed.description;
    }
    return stays;
}

std::vector<Member> MembersOf(const SortRecord& sort, const std::vector<std::string>& companions,
                              const FileIdentity* shown)
{
    // The picture last: a link made and taken back again moves its change
    // time, and a sort tried again under another name would take it for changed.
    std::vector<Member> members;
    const std::string folder = FolderOf(sort.target);
    for (const std::string& companion : companions)
        members.push_back({companion, folder + "/" + MemberTargetName(sort.source, companion, NameOf(sort.target))});
    members.push_back({sort.source, sort.target, shown});
    return members;
}

SortRecord RecordOf(const SortRecord& sort, const Member& m)
{
    using Outcome = SortResult::Outcome;
    SortRecord record = sort;
    record.source = m.source;
    record.target = m.target;
    record.wrote = m.placed.outcome == Outcome::Written || m.placed.outcome == Outcome::SourceKept;
    record.written = m.placed.written;
    record.sourceRemoved = m.placed.sourceRemoved;
    // A move that could not remove its source left a copy, and is taken back as one.
    if (m.placed.outcome == Outcome::SourceKept)
        record.kind = SortRecord::Kind::Copy;
    return record;
}

GroupSortResult Failed(const SortRecord& sort, const std::vector<Member>& members, size_t failed)
{
    GroupSortResult group;
    group.record = sort;
    group.result = members[failed].placed;
    group.result.sourceRemoved = false;
    if (group.result.outcome == SortResult::Outcome::Taken) {
        group.takenSource = members[failed].source;
        group.takenTarget = members[failed].target;
    }
    if (members.size() > 1)
        group.result.description += ". Nothing was sorted" + Withdraw(members, failed);
    return group;
}

GroupSortResult Done(const SortRecord& sort, const std::vector<Member>& members)
{
    using Outcome = SortResult::Outcome;
    GroupSortResult group;
    group.record = RecordOf(sort, members.back());
    group.record.companions.clear();
    for (size_t i = 0; i + 1 < members.size(); ++i)
        group.record.companions.push_back(RecordOf(sort, members[i]));
    group.result = members.back().placed;
    group.result.outcome = Outcome::AlreadyThere;
    std::string kept;
    for (const Member& m : members) {
        if (m.placed.outcome == Outcome::SourceKept) {
            kept += (kept.empty() ? "" : "; ") + m.placed.description;
        } else if (m.placed.outcome == Outcome::Written && group.result.outcome == Outcome::AlreadyThere) {
            group.result.outcome = Outcome::Written;
        }
    }
    if (!kept.empty()) {
        group.result.outcome = Outcome::SourceKept;
        group.result.description = kept;
    }
    return group;
}

// Every source goes only once all members stand at their targets.
void RemoveSources(std::vector<Member>& members)
{
    for (Member& m : members) {
        if (m.itself)
            continue;
        // Never on the word of inode numbers: a card invents one per spelling,
        // and its DCIM and dcim are one folder.
        std::string why;
        if (Stands(m.source)) {
            int err = 0;
            switch (detail::TellApart(m.source, m.target, err)) {
            case detail::Apart::Other: break;
            case detail::Apart::Same:
                m.itself = true;
                m.placed.sourceRemoved = false;
                continue;
            case detail::Apart::Unknown:
                why = err ? detail::Cause(err) : "it cannot be told apart from " + m.target;
                break;
            }
        }
        RemoveResult removed{RemoveResult::Outcome::Failed, why};
        if (why.empty())
            removed = RemoveIfUnchanged(m.source, m.original);
        why = removed.description;
        if (removed.outcome == RemoveResult::Outcome::Changed)
            why = Stands(m.source) ? "it changed during the move" : "";
        if (removed.outcome == RemoveResult::Outcome::Removed || why.empty()) {
            m.placed.sourceRemoved = true;
            continue;
        }
        if (m.placed.outcome == SortResult::Outcome::AlreadyThere)
            m.placed.written = WrittenFileAt(m.target).value_or(WrittenFile{});
        m.placed.outcome = SortResult::Outcome::SourceKept;
        m.placed.description = m.target + " was written, but " + m.source + " cannot be removed: " + why;
    }
}

GroupSortResult Alone(const SortRecord& sort, const FileIdentity* shown)
{
    Member m{sort.source, sort.target, shown};
    m.placed = sort.kind == SortRecord::Kind::Move ? MoveFile(sort.source, sort.target, shown)
                                                   : CopyInto(sort.source, sort.target, shown);
    if (!m.placed.ok())
        return Failed(sort, {m}, 0);
    GroupSortResult group;
    group.result = m.placed;
    group.record = RecordOf(sort, m);
    group.record.companions.clear();
    return group;
}

} // namespace

std::vector<std::string> CompanionsOf(const std::string& picture)
{
    const std::string folder = FolderOf(picture);
    const std::string name = NameOf(picture);
    std::vector<std::pair<int, std::string>> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string candidate = entry->d_name;
        const int kind = KindOf(name, candidate);
        struct stat st {};
        if (kind >= 0 && ::fstatat(dirfd(dir), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            found.emplace_back(kind, candidate);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> companions;
    for (const auto& [kind, companion] : found)
        companions.push_back((folder == "/" ? "" : folder) + "/" + companion);
    return companions;
}

std::string MemberTargetName(const std::string& picture, const std::string& member, const std::string& targetName)
{
    if (member == picture)
        return targetName;
    if (targetName == NameOf(picture))
        return NameOf(member);
    return StemOf(targetName) + NameOf(member).substr(StemOf(NameOf(picture)).size());
}

std::string FreeGroupName(const std::string& folder, const std::string& picture,
                          const std::vector<std::string>& companions)
{
    const std::string name = NameOf(picture);
    // What follows the stem in the longest member's name: the stem gives way
    // to it, so that every member's name fits the disk.
    const size_t stem = StemOf(name).size();
    size_t rest = name.size() - stem;
    for (const std::string& companion : companions)
        rest = std::max(rest, NameOf(companion).size() - std::min(stem, NameOf(companion).size()));
    for (int k = 2; k < 10000; ++k) {
        const std::string mark = " (" + std::to_string(k) + ")";
        if (mark.size() + rest >= detail::kNameMax)
            return {};
        const std::string candidate
            = detail::CutUtf8(StemOf(name), detail::kNameMax - mark.size() - rest) + mark + ExtensionOf(name);
        bool free = !Stands(folder + "/" + candidate);
        for (size_t i = 0; free && i < companions.size(); ++i)
            free = !Stands(folder + "/" + MemberTargetName(picture, companions[i], candidate));
        if (free)
            return candidate;
    }
    return {};
}

GroupSortResult SortGroup(const SortRecord& sort, const std::vector<std::string>& companions, const FileIdentity* shown)
{
    if (companions.empty())
        return Alone(sort, shown);
    std::vector<Member> members = MembersOf(sort, companions, shown);
    const bool move = sort.kind == SortRecord::Kind::Move;
    for (size_t i = 0; i < members.size(); ++i) {
        Member& m = members[i];
        m.placed = move ? Place(m) : CopyInto(m.source, m.target, m.shown);
        if (!m.placed.ok())
            return Failed(sort, members, i);
    }
    if (move)
        RemoveSources(members);
    return Done(sort, members);
}

// The k of "STEM (k).EXT" that name is for the picture's name; 0 when it is none.
static int NumberIn(const std::string& name, const std::string& pictureName)
{
    const std::string stem = StemOf(pictureName) + " (", extension = ")" + ExtensionOf(pictureName);
    if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) || !name.ends_with(extension))
        return 0;
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - extension.size());
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0')
        return 0;
    return std::stoi(digits);
}

static off_t SizeAt(const std::string& path)
{
    struct stat st {};
    return Sys().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

std::optional<GroupSortResult> SortOntoItsCopy(const SortRecord& sort, const std::vector<std::string>& companions,
                                               const FileIdentity* shown)
{
    const std::string folder = FolderOf(sort.target);
    const std::string name = NameOf(sort.source);
    std::vector<int> numbers;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    while (const dirent* entry = ::readdir(dir))
        if (const int k = NumberIn(entry->d_name, name); k >= 2)
            numbers.push_back(k);
    ::closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    // Every member stands there with its size: the sort can then only find
    // the same bytes, or another file, and writes nothing either way.
    auto standsWhole = [&](const std::string& candidate) {
        if (SizeAt(sort.source) != SizeAt(folder + "/" + candidate))
            return false;
        for (const std::string& companion : companions) {
            const std::string there = folder + "/" + MemberTargetName(sort.source, companion, candidate);
            if (SizeAt(companion) != SizeAt(there))
                return false;
        }
        return true;
    };
    for (const int k : numbers) {
        const std::string candidate = StemOf(name) + " (" + std::to_string(k) + ")" + ExtensionOf(name);
        if (!standsWhole(candidate))
            continue;
        SortRecord there = sort;
        there.target = folder + "/" + candidate;
        GroupSortResult sorted = SortGroup(there, companions, shown);
        if (sorted.result.outcome == SortResult::Outcome::AlreadyThere)
            return sorted;
        if (sorted.result.outcome != SortResult::Outcome::Taken)
            return sorted; // the picture changed, or the disk failed: that is the answer
    }
    return std::nullopt;
}

std::string CompanionKinds(const SortRecord& sort)
{
    std::vector<std::string> kinds;
    for (const SortRecord& companion : sort.companions) {
        const std::string kind = Upper(ExtensionOf(NameOf(companion.source)).substr(1));
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
    }
    std::string text;
    for (const std::string& kind : kinds)
        text += (text.empty() ? "" : ", ") + kind;
    return text;
}

bool CompanionsTravel(const std::string& app)
{
    const std::string value = Lower(GetSetting(app, "sorting", "Companions", "true"));
    return value != "false" && value != "0" && value != "no" && value != "off";
}

} // namespace files
