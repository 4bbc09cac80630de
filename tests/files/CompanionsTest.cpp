// A picture's companions on real files: which files belong to it, and the
// sort that takes them along all or nothing, in copy and move, keeping both
// and undone, on one disk, onto another and onto a full one.

#include "files/Companions.h"
#include "files/FileCopySeam.h"
#include "files/Settings.h"
#include "files/SortJournal.h"

#include "tests/support/Files.h"
#include "tests/support/FuseMount.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using files::CompanionsOf;
using files::GroupSortResult;
using files::SortGroup;
using files::SortJournal;
using files::SortRecord;
using namespace testsupport;
using Kind = files::SortRecord::Kind;
using Outcome = files::SortResult::Outcome;
using Undone = files::UndoResult::Outcome;
namespace filecopy = files::filecopy;
namespace fs = std::filesystem;

namespace {

// Lays out pictures with RAW files and sidecars in temporary folders, sorts them as a group and
// checks names, bytes and results on the file system. CompanionsOf finds the members, SortGroup
// copies or moves them, and the record it returns goes into a SortJournal, whose UndoLast takes
// the sort back. Failures are provoked by replacing entries in the shared table behind
// ActiveSystemCalls, which the fixture puts back after each test. Sorts onto another disk use a
// mounted one and are left out where mounting fails. The naming rules, the setting and the search
// for an earlier copy have fixtures of their own.
std::vector<std::string> NamesOf(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
    for (const std::string& path : paths)
        names.push_back(path.substr(path.rfind('/') + 1));
    return names;
}

// ---------------------------------------------------------------------------
// Which files belong to a picture

struct MembersCase {
    const char* name;
    std::string picture;
    std::vector<std::string> folder; ///< files beside it; "dir:" a folder, "link:" a link
    // Bare names in the order CompanionsOf has to return them; whole lists are compared, so a
    // changed order fails as well.
    std::vector<std::string> companions;
};

void PrintTo(const MembersCase& c, std::ostream* os) { *os << c.name; }

class CompanionsOfTest : public testing::TestWithParam<MembersCase> {};

TEST_P(CompanionsOfTest, FindsTheFilesThatBelongToThePicture)
{
    const MembersCase& c = GetParam();
    TempDir dir;
    // The picture is written before the loop, so a link made there points at a real file and is
    // left out for being a link, not for leading nowhere.
    WriteFile(dir / c.picture, "picture");
    for (const std::string& entry : c.folder) {
        // rfind with position 0 can match only at the start, so this asks whether the entry begins
        // with "dir:"; the 4 and 5 below are the lengths of the two prefixes.
        if (entry.rfind("dir:", 0) == 0)
            fs::create_directory(dir / entry.substr(4));
        else if (entry.rfind("link:", 0) == 0)
            fs::create_symlink(dir / c.picture, dir / entry.substr(5));
        else
            WriteFile(dir / entry, "companion " + entry);
    }

    EXPECT_EQ(NamesOf(CompanionsOf(dir / c.picture)), c.companions);
}

// The expected lists put RAW files or twins first, then XMP sidecars, then AAE, and within a kind
// capitals before small letters: IMG_0001.CR2.xmp, IMG_0001.JPG.xmp, IMG_0001.xmp. The tie between
// twins runs one way: a RAW takes its JPEG and HEIC, a JPEG takes its RAW, but a JPEG does not
// take a HEIC or another JPEG. A sidecar named after a RAW counts even when that RAW is not there.
INSTANTIATE_TEST_SUITE_P(
    Folders, CompanionsOfTest,
    testing::Values(
        MembersCase{"RawTwin", "IMG_0001.JPG", {"IMG_0001.CR2", "IMG_0002.CR2"}, {"IMG_0001.CR2"}},
        MembersCase{"CaseIgnored", "IMG_0001.JPG", {"img_0001.cr2", "Img_0001.Xmp", "IMG_0001.jpg.XMP", "iMg_0001.aAe"},
                    {"img_0001.cr2", "IMG_0001.jpg.XMP", "Img_0001.Xmp", "iMg_0001.aAe"}},
        MembersCase{"EveryKindInOrder", "IMG_0001.JPG",
                    {"IMG_0001.AAE", "IMG_0001.xmp", "IMG_0001.NEF", "IMG_0001.JPG.xmp", "IMG_0001.CR2.xmp", "IMG_0001.DNG"},
                    {"IMG_0001.DNG", "IMG_0001.NEF", "IMG_0001.CR2.xmp", "IMG_0001.JPG.xmp", "IMG_0001.xmp", "IMG_0001.AAE"}},
        MembersCase{"OnlyTheSameName", "IMG_0001.JPG",
                    {"IMG_00010.CR2", "IMG_000.CR2", "IMG_0001 (2).CR2", "IMG_0001.png", "IMG_0001.txt", "IMG_0001.PNG.xmp",
                     "IMG_0001.CR2.bak", "xIMG_0001.xmp", "IMG_0001"},
                    {}},
        MembersCase{"NoFoldersNoLinks", "IMG_0001.JPG", {"dir:IMG_0001.xmp", "link:IMG_0001.CR2", "IMG_0001.aae"},
                    {"IMG_0001.aae"}},
        MembersCase{"ARawPictureTakesItsSidecarsAndItsJpegTwin", "DSC_7.NEF", {"DSC_7.xmp", "DSC_7.NEF.xmp", "DSC_7.JPG"},
                    {"DSC_7.JPG", "DSC_7.NEF.xmp", "DSC_7.xmp"}},
        MembersCase{"ARawTakesItsHeicTwinAndTheTwinsSidecar", "IMG_5952.CR2",
                    {"img_5952.HEIC", "IMG_5952.heic.xmp", "IMG_5952.png", "IMG_5953.JPG", "IMG_5952.jpg.bak"},
                    {"img_5952.HEIC", "IMG_5952.heic.xmp"}},
        MembersCase{"ARawTakesEveryTwinKind", "IMG_1.DNG", {"IMG_1.jpeg", "IMG_1.heif", "IMG_1.JPG"},
                    {"IMG_1.JPG", "IMG_1.heif", "IMG_1.jpeg"}},
        MembersCase{"AJpegTakesNoOtherJpegOrHeic", "IMG_1.JPG", {"IMG_1.heic", "IMG_1.jpeg", "IMG_1.heic.xmp"}, {}},
        MembersCase{"NoExtension", "scan", {"scan.xmp", "scan.dng"}, {"scan.dng", "scan.xmp"}},
        MembersCase{"Alone", "beach.jpg", {"sea.jpg", "sea.xmp"}, {}}));

// picture and member are full paths, targetName and expected bare names. The files are not
// created; the cases are about names alone.
struct NameCase {
    const char* name;
    std::string picture;
    std::string member;
    std::string targetName;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class MemberTargetNameTest : public testing::TestWithParam<NameCase> {};

// A companion keeps what follows the picture's stem and gets the target's stem in front. For
// IMG_0001.JPG.xmp and the target IMG_0001 (3).JPG, the rest is .JPG.xmp and the result IMG_0001
// (3).JPG.xmp. Where the picture's name does not change, the companion's own spelling stays, so
// img_0001.cr2 is not turned into capitals.
TEST_P(MemberTargetNameTest, GivesCompanionsThePicturesNewStem)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(files::MemberTargetName(c.picture, c.member, c.targetName), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, MemberTargetNameTest,
    testing::Values(NameCase{"SameNameKeepsItsOwnCase", "/p/IMG_0001.JPG", "/p/img_0001.cr2", "IMG_0001.JPG", "img_0001.cr2"},
                    NameCase{"KeptBothTakesThePicturesStem", "/p/IMG_0001.JPG", "/p/img_0001.cr2", "IMG_0001 (2).JPG",
                             "IMG_0001 (2).cr2"},
                    NameCase{"KeptBoth", "/p/IMG_0001.JPG", "/p/IMG_0001.CR2", "IMG_0001 (2).JPG", "IMG_0001 (2).CR2"},
                    NameCase{"SidecarOfTheExtension", "/p/IMG_0001.JPG", "/p/IMG_0001.JPG.xmp", "IMG_0001 (3).JPG",
                             "IMG_0001 (3).JPG.xmp"},
                    NameCase{"ThePictureItself", "/p/IMG_0001.JPG", "/p/IMG_0001.JPG", "IMG_0001 (2).JPG",
                             "IMG_0001 (2).JPG"},
                    NameCase{"NoExtension", "/p/scan", "/p/scan.xmp", "scan (2)", "scan (2).xmp"}));

// ---------------------------------------------------------------------------
// The sort of a picture with its companions

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The length 11 is given because the header holds zero bytes; built from the bare literal, the
// string would end after its first four bytes.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + RandomBytes(20000, 1);
const std::string kRaw = "II*\0" + RandomBytes(60000, 2);
const std::string kXmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";

// Each test gets a fresh Pictures folder with one picture, its RAW and its sidecar, an empty Keep
// on the same disk, and an empty journal.
class SortGroupTest : public testing::Test {
protected:
    SortGroupTest()
    {
        fs::create_directory(dir / "Pictures");
        fs::create_directory(dir / "Keep");
        WriteFile(Picture("IMG_0001.JPG"), kJpeg);
        WriteFile(Picture("IMG_0001.CR2"), kRaw);
        WriteFile(Picture("IMG_0001.xmp"), kXmp);
    }
    // The call table outlives the test. Restoring it here also covers a test that an ASSERT ended
    // early; otherwise its made-up errors would reach the tests that follow.
    ~SortGroupTest() override { filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls(); }

    std::string Picture(const std::string& name) const { return dir / ("Pictures/" + name); }
    std::string Kept(const std::string& name) const { return dir / ("Keep/" + name); }

    // The source is the same picture each time; name changes only what it is called at the target,
    // and the companions take their names from that. The companions are looked up at the call, so
    // a test that adds a file to Pictures beforehand has it sorted too.
    GroupSortResult Sort(Kind kind, const std::string& into, const std::string& name = "IMG_0001.JPG")
    {
        SortRecord sort;
        sort.kind = kind;
        sort.source = Picture("IMG_0001.JPG");
        sort.target = into + "/" + name;
        sort.label = "Keep";
        return SortGroup(sort, CompanionsOf(sort.source));
    }
    // Sorts and records it, as the viewer does.
    GroupSortResult SortAndRecord(Kind kind, const std::string& into)
    {
        GroupSortResult sorted = Sort(kind, into);
        // An EXPECT does not stop the test, so the record goes into the journal even after a
        // failed sort.
        EXPECT_TRUE(sorted.result.ok()) << sorted.result.description;
        journal.Record(sorted.record);
        return sorted;
    }
    // Compares bytes and not inodes, so it also holds after an undo that had to copy the files
    // back from another disk.
    void ExpectPicturesUntouched() const
    {
        EXPECT_EQ(ReadFile(Picture("IMG_0001.JPG")), kJpeg);
        EXPECT_EQ(ReadFile(Picture("IMG_0001.CR2")), kRaw);
        EXPECT_EQ(ReadFile(Picture("IMG_0001.xmp")), kXmp);
    }

    TempDir dir;
    SortJournal journal;
};

// The whole group as Names lists a folder, capitals before small letters. CompanionsOf has another
// list: the picture is not in it.
const std::vector<std::string> kGroup = {"IMG_0001.CR2", "IMG_0001.JPG", "IMG_0001.xmp"};

TEST_F(SortGroupTest, CopyTakesTheCompanionsAlongAndLeavesThemInPlace)
{
    const GroupSortResult sorted = Sort(Kind::Copy, dir / "Keep");

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_FALSE(sorted.result.sourceRemoved);
    EXPECT_EQ(Names(dir / "Keep"), kGroup);
    EXPECT_EQ(ReadFile(Kept("IMG_0001.CR2")), kRaw);
    EXPECT_EQ(ReadFile(Kept("IMG_0001.xmp")), kXmp);
    ExpectPicturesUntouched();
    // The kinds name the companions only, so the picture's JPG is absent, and the ending xmp is
    // given in capitals.
    EXPECT_EQ(files::CompanionKinds(sorted.record), "CR2, XMP");
    // The result describes the file written for the picture itself, not for a companion.
    EXPECT_EQ(sorted.result.written, files::WrittenFileAt(Kept("IMG_0001.JPG")));
}

TEST_F(SortGroupTest, MoveOnOneDiskTakesEveryMemberOutOfTheFolder)
{
    // A rename or a hard link keeps the inode, a copy gets a new one. Noting the number before the
    // move shows afterwards whether the RAW's bytes were written a second time.
    struct stat before {};
    ASSERT_EQ(lstat(Picture("IMG_0001.CR2").c_str(), &before), 0);

    const GroupSortResult sorted = Sort(Kind::Move, dir / "Keep");

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_TRUE(sorted.result.sourceRemoved);
    EXPECT_EQ(Names(dir / "Pictures"), std::vector<std::string>{});
    EXPECT_EQ(Names(dir / "Keep"), kGroup);
    struct stat after {};
    ASSERT_EQ(lstat(Kept("IMG_0001.CR2").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a move on one disk copied the RAW";
    // A move made of a link and a removal has two names for one file in between; a count of 1
    // shows that the old name is gone.
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(ReadFile(Kept("IMG_0001.JPG")), kJpeg);
}

TEST_F(SortGroupTest, MoveToAnotherDiskCopiesEveryMemberThenRemovesTheSources)
{
    // A tmpfs is a file system of its own, so neither a rename nor a hard link can reach it and
    // the bytes have to be copied. Its 4 MiB hold the whole group with room to spare.
    Tmpfs disk("size=4m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();

    const GroupSortResult sorted = Sort(Kind::Move, disk.path());

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_EQ(Names(dir / "Pictures"), std::vector<std::string>{});
    EXPECT_EQ(Names(disk.path()), kGroup);
    EXPECT_EQ(ReadFile(disk / "IMG_0001.CR2"), kRaw);
}

TEST_F(SortGroupTest, AMoveRemovesNoSourceBeforeEveryMemberStandsAtItsTarget)
{
    Tmpfs disk("size=4m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    // The replacement below captures nothing, so it passes what it sees through statics. They live
    // on after the test and are therefore cleared before use.
    static std::vector<std::string> standing;
    static std::string into;
    standing.clear();
    into = disk.path();
    filecopy::ActiveSystemCalls().unlinkat = [](int dirfd, const char* path, int flags) {
        // The first removal that finds something in the target folder takes the snapshot, and
        // later ones leave it alone. The real call still follows, so the move runs to its end. Had
        // a source been removed after the RAW alone was in place, standing would hold one name
        // instead of three.
        if (standing.empty())
            standing = Names(into);
        return filecopy::RealSystemCalls().unlinkat(dirfd, path, flags);
    };

    const GroupSortResult sorted = Sort(Kind::Move, disk.path());

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_EQ(standing, kGroup) << "a source went while a member was still on its way";
}

TEST_F(SortGroupTest, TheSameBytesAlreadyThereCountAsDone)
{
    // Only the RAW is there beforehand, so the picture and the sidecar still have to be written
    // and the outcome is Written, not AlreadyThere.
    WriteFile(Kept("IMG_0001.CR2"), kRaw);

    const GroupSortResult sorted = Sort(Kind::Copy, dir / "Keep");

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_EQ(Names(dir / "Keep"), kGroup);
    ASSERT_EQ(sorted.record.companions.size(), 2u);
    // Index 0 is the RAW and index 1 the sidecar, the order CompanionsOf gives. The flag matters
    // to undo, which may remove only what this sort wrote.
    EXPECT_FALSE(sorted.record.companions[0].wrote) << "the RAW that stood there counts as written by this sort";
    EXPECT_TRUE(sorted.record.companions[1].wrote);
}

TEST_F(SortGroupTest, AGroupThatStoodThereWholeIsAlreadyThere)
{
    // The first copy leaves all three members in Keep, so the second finds the same bytes under
    // each name and has nothing to write.
    Sort(Kind::Copy, dir / "Keep");

    const GroupSortResult again = Sort(Kind::Copy, dir / "Keep");

    EXPECT_EQ(again.result.outcome, Outcome::AlreadyThere) << again.result.description;
}

struct ClashCase {
    const char* name;
    Kind kind;
    const char* taken; ///< the member whose name a different file holds in Keep
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because SortGroupTest is already a testing::Test;
// TestWithParam would bring in that base a second time.
class GroupClashTest : public SortGroupTest, public testing::WithParamInterface<ClashCase> {};

TEST_P(GroupClashTest, ADifferentFileUnderAnyMembersNameSortsNothing)
{
    const ClashCase& c = GetParam();
    WriteFile(Kept(c.taken), "the user's own file");

    const GroupSortResult sorted = Sort(c.kind, dir / "Keep");

    EXPECT_EQ(sorted.result.outcome, Outcome::Taken) << sorted.result.description;
    // The result points at the member whose name is taken, which may be a companion. With
    // CopyRawTaken it is the CR2, although the picture's own name is free.
    EXPECT_EQ(sorted.takenSource, Picture(c.taken));
    EXPECT_EQ(sorted.takenTarget, Kept(c.taken));
    EXPECT_NE(sorted.result.description.find(Kept(c.taken)), std::string::npos) << sorted.result.description;
    // Finding only the user's file shows that no other member was left behind in Keep, even where
    // its own name was free.
    EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{c.taken});
    EXPECT_EQ(ReadFile(Kept(c.taken)), "the user's own file");
    ExpectPicturesUntouched();
}

TEST_P(GroupClashTest, KeepingBothGivesEveryMemberTheSameNewStem)
{
    const ClashCase& c = GetParam();
    WriteFile(Kept(c.taken), "the user's own file");
    // Makes the number 2 free for the picture and the RAW but not for the sidecar, so the group
    // has to go on to 3 together.
    WriteFile(Kept("IMG_0001 (2).xmp"), "a sidecar of another (2)");

    // The name returned is the picture's; Sort derives the companions' names from it, so they all
    // carry the same number.
    const std::string other = files::FreeGroupName(dir / "Keep", Picture("IMG_0001.JPG"), CompanionsOf(Picture("IMG_0001.JPG")));
    ASSERT_EQ(other, "IMG_0001 (3).JPG") << "a free name for the picture alone is not free for its sidecar";
    const GroupSortResult sorted = Sort(c.kind, dir / "Keep", other);

    ASSERT_TRUE(sorted.result.ok()) << sorted.result.description;
    EXPECT_EQ(ReadFile(Kept("IMG_0001 (3).JPG")), kJpeg);
    EXPECT_EQ(ReadFile(Kept("IMG_0001 (3).CR2")), kRaw);
    EXPECT_EQ(ReadFile(Kept("IMG_0001 (3).xmp")), kXmp);
    EXPECT_EQ(ReadFile(Kept(c.taken)), "the user's own file");
    // A move empties Pictures, and a copy leaves its three files there.
    EXPECT_EQ(Names(dir / "Pictures").size(), c.kind == Kind::Move ? 0u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Clashes, GroupClashTest,
                         testing::Values(ClashCase{"CopyPictureTaken", Kind::Copy, "IMG_0001.JPG"},
                                         ClashCase{"CopyRawTaken", Kind::Copy, "IMG_0001.CR2"},
                                         ClashCase{"MoveSidecarTaken", Kind::Move, "IMG_0001.xmp"},
                                         ClashCase{"MoveRawTaken", Kind::Move, "IMG_0001.CR2"}));

// Keep both for a long name: every member's new name fits in 255 bytes.
struct LongNameCase {
    const char* name;
    std::string picture;
    std::vector<std::string> companions;
    // The picture's new name. The companions' names are worked out from it in the test.
    std::string free;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

class FreeGroupNameTest : public testing::TestWithParam<LongNameCase> {};

TEST_P(FreeGroupNameTest, EveryMembersNewNameFitsTheDisk)
{
    const LongNameCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "Pictures");
    fs::create_directory(dir / "Keep");
    std::vector<std::string> companions;
    // These are paths only: neither the picture nor its companions are created in Pictures.
    for (const std::string& name : c.companions)
        companions.push_back(dir / ("Pictures/" + name));
    // Occupies the picture's own name in Keep, so that the number (2) is needed.
    WriteFile(dir / ("Keep/" + c.picture), "another picture");

    const std::string free = files::FreeGroupName(dir / "Keep", dir / ("Pictures/" + c.picture), companions);

    EXPECT_EQ(free, c.free);
    for (const std::string& companion : companions) {
        const std::string name = files::MemberTargetName(dir / ("Pictures/" + c.picture), companion, free);
        EXPECT_LE(name.size(), 255u) << name;
        // Compares both names up to and including " (2)", which is 4 bytes long, so a stem cut for
        // one member has to be cut the same way for the others.
        EXPECT_EQ(name.substr(0, name.rfind(" (2)") + 4), free.substr(0, free.rfind(" (2)") + 4));
    }
}

// The longest ending sets the limit. With .JPG.xmp the new name needs 4 bytes for " (2)" and 8 for
// the ending, which leaves 255 - 12 = 243 for the stem, so 246 letters are cut to 243. The
// accented letter takes 2 bytes: 123 of them make 246, and as 243 would split one in half, 121
// letters with 242 bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Names, FreeGroupNameTest,
    testing::Values(
        LongNameCase{"ShortNamesStayWhole", "IMG_0001.JPG", {"IMG_0001.JPG.xmp"}, "IMG_0001 (2).JPG"},
        LongNameCase{"TheLongestCompanionCutsTheStem", std::string(246, 'a') + ".JPG",
                     {std::string(246, 'a') + ".CR2", std::string(246, 'a') + ".JPG.xmp"},
                     std::string(243, 'a') + " (2).JPG"},
        LongNameCase{"ACutNeverSplitsACharacter", Repeat("\xc3\xa9", 123) + ".JPG",
                     {Repeat("\xc3\xa9", 123) + ".JPG.xmp"}, Repeat("\xc3\xa9", 121) + " (2).JPG"}),
    [](const testing::TestParamInfo<LongNameCase>& info) { return info.param.name; });

struct FullCase {
    const char* name;
    Kind kind;
    // How the message begins; the path and the reason follow it.
    const char* said;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class GroupOntoAFullDiskTest : public SortGroupTest, public testing::WithParamInterface<FullCase> {};

TEST_P(GroupOntoAFullDiskTest, AMemberThatDoesNotFitTakesBackWhatWasWrittenAndMovesNothing)
{
    const FullCase& c = GetParam();
    // 1 MiB is room for the RAW of some 60,000 bytes, but not for the DNG of 3 << 20, that is
    // 3,145,728 bytes.
    Tmpfs disk("size=1m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    // The CR2 fits and goes first; the DNG after it does not.
    const std::string bigRaw = RandomBytes(3 << 20, 9);
    // It has to be in Pictures before Sort looks for companions, or it would not belong to the
    // group.
    WriteFile(Picture("IMG_0001.DNG"), bigRaw);

    const GroupSortResult sorted = Sort(c.kind, disk.path());

    EXPECT_EQ(sorted.result.outcome, Outcome::Failed);
    // The message names the member that did not fit and not the picture, and it is compared whole.
    EXPECT_EQ(sorted.result.description, std::string(c.said) + disk / "IMG_0001.DNG" + ": disk full. Nothing was sorted");
    EXPECT_FALSE(sorted.result.sourceRemoved);
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{}) << "the RAW written before the DNG stays";
    ExpectPicturesUntouched();
    EXPECT_EQ(ReadFile(Picture("IMG_0001.DNG")), bigRaw);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupOntoAFullDiskTest,
                         testing::Values(FullCase{"Copy", Kind::Copy, "Cannot copy to "},
                                         FullCase{"Move", Kind::Move, "Cannot move to "}));

TEST_F(SortGroupTest, AMoveOnOneDiskThatFailsHalfWayLeavesEverySourceInPlace)
{
    // The sidecar's link is refused and so is its copy: the folder is gone for it.
    filecopy::ActiveSystemCalls().linkat = [](int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
        // Only the sidecar's link fails; links for the other members go through to the real call,
        // so there can be something to take back.
        if (std::string(newPath).ends_with(".xmp")) {
            errno = EIO;
            return -1;
        }
        return filecopy::RealSystemCalls().linkat(oldDir, oldPath, newDir, newPath, flags);
    };
    filecopy::ActiveSystemCalls().openat = [](int dirfd, const char* path, int flags, mode_t mode) {
        if (flags & O_CREAT || flags & O_TMPFILE) {
            errno = EIO;
            return -1;
        }
        return filecopy::RealSystemCalls().openat(dirfd, path, flags, mode);
    };

    const GroupSortResult sorted = Sort(Kind::Move, dir / "Keep");

    EXPECT_EQ(sorted.result.outcome, Outcome::Failed);
    // A match at position 0 checks only the beginning, which leaves the wording of the system's
    // reason open.
    EXPECT_EQ(sorted.result.description.rfind("Cannot move to " + Kept("IMG_0001.xmp") + ": ", 0), 0u)
        << sorted.result.description;
    EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{});
    ExpectPicturesUntouched();
    struct stat st {};
    ASSERT_EQ(lstat(Picture("IMG_0001.CR2").c_str(), &st), 0);
    // A forgotten link would not change the RAW's bytes, so the comparison above could not see it;
    // the link count would be 2.
    EXPECT_EQ(st.st_nlink, 1u) << "a link this sort made stays";
}

// exFAT has no hard links, so even a move within one card cannot link and then remove. The test
// builds its own folders because the fixture's lie on the temp folder's disk.
TEST(SortGroupOnACardTest, AMoveWithinACardWithoutHardLinksCopiesThenRemovesAndUndoPutsItBack)
{
    testsupport::ExfatMount card;
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    const std::string from = card.path() + "/DCIM", into = card.path() + "/Keep";
    fs::create_directory(from);
    fs::create_directory(into);
    WriteFile(from + "/IMG_0001.JPG", kJpeg);
    WriteFile(from + "/IMG_0001.CR2", kRaw);
    SortRecord sort;
    sort.kind = Kind::Move;
    sort.source = from + "/IMG_0001.JPG";
    sort.target = into + "/IMG_0001.JPG";

    const GroupSortResult sorted = SortGroup(sort, CompanionsOf(sort.source));

    ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
    EXPECT_EQ(Names(from), std::vector<std::string>{});
    // This group has no sidecar, so two names are expected here instead of kGroup.
    EXPECT_EQ(Names(into), (std::vector<std::string>{"IMG_0001.CR2", "IMG_0001.JPG"}));
    EXPECT_EQ(ReadFile(into + "/IMG_0001.CR2"), kRaw);

    SortJournal journal;
    journal.Record(sorted.record);
    const files::UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(Names(into), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(from + "/IMG_0001.JPG"), kJpeg);
    EXPECT_EQ(ReadFile(from + "/IMG_0001.CR2"), kRaw);
}

// ---------------------------------------------------------------------------
// Undo

TEST_F(SortGroupTest, UndoOfACopyRemovesEveryMemberItWrote)
{
    WriteFile(Kept("IMG_0001.xmp"), kXmp); // there already: not this sort's to remove
    SortAndRecord(Kind::Copy, dir / "Keep");

    const files::UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(undone.sort.source, Picture("IMG_0001.JPG"));
    // The sidecar had the right bytes before the sort and was not written by it, so undo leaves it
    // while the picture and the RAW go.
    EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{"IMG_0001.xmp"});
    ExpectPicturesUntouched();
    // An undo that succeeds takes its record out of the journal, so the same sort cannot be undone
    // twice.
    EXPECT_TRUE(journal.Empty());
}

TEST_F(SortGroupTest, UndoOfAMovePutsEveryMemberBack)
{
    Tmpfs disk("size=4m");
    // One pass within the disk and one onto another. An empty path stands for a disk that could
    // not be mounted and is passed over, so the first pass still counts. The second pass can begin
    // from the same folders because the undo in the first has put them back.
    for (const std::string& into : {dir / "Keep", disk.mounted() ? disk.path() : std::string()}) {
        if (into.empty())
            continue;
        SCOPED_TRACE(into);
        SortAndRecord(Kind::Move, into);

        const files::UndoResult undone = journal.UndoLast();

        EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
        EXPECT_EQ(Names(into), std::vector<std::string>{});
        EXPECT_EQ(Names(dir / "Pictures"), kGroup);
        ExpectPicturesUntouched();
    }
}

TEST_F(SortGroupTest, UndoTakesNothingBackWhileACompanionIsNoLongerTheFileWritten)
{
    SortAndRecord(Kind::Move, dir / "Keep");
    // Removing and writing again puts another file under the same name, with other bytes than the
    // sort left there.
    fs::remove(Kept("IMG_0001.xmp"));
    WriteFile(Kept("IMG_0001.xmp"), "edited after the sort");

    const files::UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Refused);
    EXPECT_EQ(undone.description, "Nothing moved back: " + Kept("IMG_0001.xmp") + " is no longer the file this sort wrote");
    // The picture and the RAW are unchanged and could go back, yet they stay in Keep: one altered
    // member holds back the whole group, so it is not torn apart.
    EXPECT_EQ(Names(dir / "Pictures"), std::vector<std::string>{});
    EXPECT_EQ(Names(dir / "Keep"), kGroup);
}

TEST_F(SortGroupTest, AnUndoThatFailsHalfWayGoesOnFromThereWhenTriedAgain)
{
    SortAndRecord(Kind::Copy, dir / "Keep");
    filecopy::ActiveSystemCalls().unlinkat = [](int dirfd, const char* path, int flags) {
        // The path is compared as a bare name because the folder comes in through dirfd. Only the
        // picture's removal fails; the companions can be removed.
        if (std::string(path) == "IMG_0001.JPG") {
            errno = EIO;
            return -1;
        }
        return filecopy::RealSystemCalls().unlinkat(dirfd, path, flags);
    };

    const files::UndoResult failed = journal.UndoLast();
    EXPECT_EQ(failed.outcome, Undone::Failed);
    // Both companions are gone and the picture is left, so the failed undo has done part of its
    // work and the next one must not stumble over the missing files.
    EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{"IMG_0001.JPG"});

    // The real calls have to be back before the second try. That it has something to undo shows
    // that the journal kept the record after the failure.
    filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
    const files::UndoResult undone = journal.UndoLast();
    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{});
    EXPECT_TRUE(journal.Empty());
}

// ---------------------------------------------------------------------------
// The setting

struct SettingCase {
    const char* name;
    const char* file; ///< the settings file's text; nullptr: no file
    bool travel;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// Points the settings at an empty temporary folder, so the user's own file can neither sway the
// result nor be overwritten, and puts the environment back at the end.
class CompanionsSettingTest : public testing::TestWithParam<SettingCase> {
protected:
    CompanionsSettingTest()
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied at once, because the setenv below may make the pointer from getenv invalid.
        // hadOld_ is kept apart since a variable set to nothing is not the same as one that is not
        // set.
        saved_ = old ? old : "";
        hadOld_ = old != nullptr;
        setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1);
        // Settings read earlier in the process may still be cached; the reset comes after the
        // change, so the next read uses the new folder.
        files::ResetSettingsCache();
    }
    ~CompanionsSettingTest() override
    {
        if (hadOld_)
            setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // Again after the environment is changed, so that nothing read from the temporary folder
        // lingers.
        files::ResetSettingsCache();
    }
    TempDir config_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_P(CompanionsSettingTest, CompanionsTravelUnlessTheSettingsFileSaysFalse)
{
    const SettingCase& c = GetParam();
    if (c.file) {
        fs::create_directories(config_ / "Ostrelle");
        WriteFile(files::SettingsFilePath("Ostrelle"), c.file);
    }
    EXPECT_EQ(files::CompanionsTravel("Ostrelle"), c.travel);
}

// Only Companions=false in the [sorting] section turns the travelling off, in small letters or
// capitals. No file, no such section, or the same key under [pathData] leaves it on.
INSTANTIATE_TEST_SUITE_P(
    Files, CompanionsSettingTest,
    testing::Values(SettingCase{"NoFile", nullptr, true},
                    SettingCase{"NoSortingSection", "[pathData]\nText1=/p\n", true},
                    SettingCase{"False", "[pathData]\nText1=/p\n\n[sorting]\nCompanions=false\n", false},
                    SettingCase{"FalseInCapitals", "[sorting]\nCompanions=FALSE\n", false},
                    SettingCase{"True", "[sorting]\nCompanions=true\n", true},
                    SettingCase{"AnotherSectionsKey", "[pathData]\nCompanions=false\n", true}));

} // namespace

// What an earlier keep both left, companions included: the group is done only where every member's bytes stand.
struct EarlierGroupCase {
    const char* name;
    const char* sidecarThere; // under "b (2).jpg.xmp"; nullptr: none
    bool done;
};

void PrintTo(const EarlierGroupCase& c, std::ostream* os) { *os << c.name; }

class SortOntoItsCopyTest : public testing::TestWithParam<EarlierGroupCase> {};

TEST_P(SortOntoItsCopyTest, TheGroupIsDoneOnlyWhereEveryMemberStandsWhole)
{
    const EarlierGroupCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "pics");
    fs::create_directories(dir / "keep");
    WriteFile(dir / "pics/b.jpg", "picture");
    WriteFile(dir / "pics/b.jpg.xmp", "sidecar");
    // A different picture holds the plain name, and the copy an earlier keep both made stands
    // beside it as "b (2).jpg".
    WriteFile(dir / "keep/b.jpg", "another");
    WriteFile(dir / "keep/b (2).jpg", "picture");
    if (c.sidecarThere)
        WriteFile(dir / "keep/b (2).jpg.xmp", c.sidecarThere);
    SortRecord sort;
    sort.source = dir / "pics/b.jpg";
    sort.target = dir / "keep/b.jpg";

    // Gives a value only where an earlier copy of the whole group is found; with no value, the
    // caller still has a sort to do.
    const auto sorted = files::SortOntoItsCopy(sort, {dir / "pics/b.jpg.xmp"});

    ASSERT_EQ(sorted.has_value(), c.done);
    if (c.done) {
        EXPECT_EQ(sorted->result.outcome, Outcome::AlreadyThere);
        // The record names the copy that was found and not the target asked for, which belongs to
        // another picture.
        EXPECT_EQ(sorted->record.target, dir / "keep/b (2).jpg");
    }
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir / "keep"))
        kept.push_back(entry.path().filename());
    // The two pictures make 2 and a sidecar makes 3, so a higher count means a new file. Only the
    // count is compared, as directory_iterator promises no order.
    EXPECT_EQ(kept.size(), c.sidecarThere ? 3u : 2u) << "something was written";
    EXPECT_EQ(ReadFile(dir / "pics/b.jpg"), "picture");
}

// "sidecaR" is as long as "sidecar" and differs in one letter, so a comparison of sizes alone
// would take it for the same file.
INSTANTIATE_TEST_SUITE_P(Earlier, SortOntoItsCopyTest,
                         testing::Values(EarlierGroupCase{"EveryMemberThere", "sidecar", true},
                                         EarlierGroupCase{"TheSidecarDiffers", "sidecaR", false},
                                         EarlierGroupCase{"TheSidecarMissing", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });
