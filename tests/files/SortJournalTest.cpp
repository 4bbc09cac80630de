// Taking sorts back on real files: only what this run wrote goes, and only
// while it is still the file written.

#include "files/FileCopySeam.h"
#include "files/FileMove.h"
#include "files/SortJournal.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using files::SortJournal;
using files::SortRecord;
using files::SortResult;
using files::UndoResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Kind = files::SortRecord::Kind;
using Undone = files::UndoResult::Outcome;
namespace filecopy = files::filecopy;

namespace {

// The length 10 is passed because the literal holds a NUL as its fifth byte; without it the string
// would end after four bytes. With the 5000 filler bytes the picture is 5010 bytes long.
const std::string kPicture = std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10) + std::string(5000, 'p');

// Gives one string for whatever is at the path, so that a state before an undo can be compared
// with the state after it. A folder gets its own marker, and a path with nothing there reads as
// "<missing>".
std::string Standing(const std::string& path)
{
    return std::filesystem::is_directory(path) ? "<folder>" : ReadFile(path);
}

// Each test gets a fresh folder tree, one picture and an empty journal. `dir` has to stay declared
// before `source` and `target`, since members are initialised in order of declaration and both
// paths are built from it.
class SortJournalTest : public testing::Test {
protected:
    SortJournalTest()
    {
        std::filesystem::create_directory(dir / "Pictures");
        std::filesystem::create_directory(dir / "Keep");
        WriteFile(source, kPicture);
    }
    // Sorts as the viewer does, and records it.
    SortResult Sort(Kind kind, const std::string& to)
    {
        SortRecord sort{kind, source, to};
        const SortResult sorted = kind == Kind::Move ? files::MoveFile(source, to) : files::CopyInto(source, to);
        EXPECT_TRUE(sorted.ok()) << sorted.description;
        // A sort can succeed without writing, when the same bytes are already at the target. Only
        // the outcome Written marks the target as this sort's own file, which is what lets an undo
        // remove it.
        sort.wrote = sorted.outcome == SortResult::Outcome::Written;
        sort.written = sorted.written;
        // Taken from the result and not from `kind`, so the record says what happened to the
        // source, not what was asked for.
        sort.sourceRemoved = sorted.sourceRemoved;
        sort.label = "Keep";
        journal.Record(sort);
        return sorted;
    }
    TempDir dir;
    const std::string source = dir / "Pictures/beach.jpg";
    const std::string target = dir / "Keep/beach.jpg";
    SortJournal journal;
};

TEST_F(SortJournalTest, UndoRemovesTheCopyThisSortMade)
{
    Sort(Kind::Copy, target);

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(undone.sort.label, "Keep");
    EXPECT_EQ(ReadFile(target), "<missing>");
    EXPECT_EQ(ReadFile(source), kPicture);
    EXPECT_TRUE(journal.Empty());
    // A further undo on an emptied journal is an outcome of its own, neither a failure nor a
    // refusal.
    EXPECT_EQ(journal.UndoLast().outcome, Undone::Empty);
}

// Whatever stands there now that is not the copy made stays.
struct ChangedCase {
    const char* name;
    // Runs between the sort and its undo, and is given the path of the copy.
    std::function<void(const std::string& copy)> change;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ChangedCase`. It makes a failing case show its name.
void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

class UndoChangedCopyTest : public SortJournalTest, public testing::WithParamInterface<ChangedCase> {};

TEST_P(UndoChangedCopyTest, UndoRemovesNothingThatIsNoLongerTheCopyMade)
{
    Sort(Kind::Copy, target);
    GetParam().change(target);
    // Taken after the change, so the check below asks whether the undo left the changed state
    // alone, not whether the original copy is still there.
    const std::string standing = Standing(target);

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Refused);
    EXPECT_EQ(undone.description, "Nothing removed: " + target + " is no longer the file this sort wrote");
    EXPECT_EQ(Standing(target), standing);
    EXPECT_TRUE(journal.Empty()) << "a sort that cannot be taken back leaves the history";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UndoChangedCopyTest,
    testing::Values(ChangedCase{"ReplacedByAnotherFile",
                                [](const std::string& copy) {
                                    // The new file has the same path, bytes and size as the copy,
                                    // so comparing contents could not tell the two apart.
                                    std::filesystem::remove(copy);
                                    WriteFile(copy, kPicture);
                                }},
                    ChangedCase{"WrittenAnewAtTheSameSize",
                                [](const std::string& copy) {
                                    // Opened without O_TRUNC or O_APPEND, so the write replaces
                                    // the first byte and the size stays 5010.
                                    const int fd = open(copy.c_str(), O_WRONLY);
                                    (void)!write(fd, "X", 1);
                                    // The access time is left as it is and the modification time
                                    // is set to a fixed value. The write alone might fall within
                                    // the same clock tick as the copy and leave the time looking
                                    // unchanged.
                                    const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
                                    futimens(fd, later);
                                    close(fd);
                                }},
                    ChangedCase{"GrownInPlace",
                                [](const std::string& copy) {
                                    // Read before the write, because appending moves the
                                    // modification time that is to be put back.
                                    const struct stat before = [&] {
                                        struct stat st {};
                                        stat(copy.c_str(), &st);
                                        return st;
                                    }();
                                    // Four bytes are appended, so the size goes from 5010 to 5014.
                                    const int fd = open(copy.c_str(), O_WRONLY | O_APPEND);
                                    (void)!write(fd, "more", 4);
                                    const struct timespec same[2] = {before.st_atim, before.st_mtim};
                                    futimens(fd, same); // the time put back: the size still tells
                                    close(fd);
                                }},
                    ChangedCase{"RemovedByTheUser", [](const std::string& copy) { std::filesystem::remove(copy); }},
                    ChangedCase{"AFolderInItsPlace",
                                [](const std::string& copy) {
                                    // The file has to go first, as a folder cannot be created over
                                    // it.
                                    std::filesystem::remove(copy);
                                    std::filesystem::create_directory(copy);
                                }}),
    [](const testing::TestParamInfo<ChangedCase>& info) { return info.param.name; });

TEST_F(SortJournalTest, UndoMovesThePictureBackToItsName)
{
    Sort(Kind::Move, target);
    // Stops here if the move left the source behind, since the checks after the undo would then
    // prove nothing.
    ASSERT_EQ(ReadFile(source), "<missing>");

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(ReadFile(source), kPicture);
    EXPECT_EQ(ReadFile(target), "<missing>");
}

TEST_F(SortJournalTest, UndoOfAMoveMovesNothingWhileItsNameIsTakenAgain)
{
    Sort(Kind::Move, target);
    // Takes the old name again, so moving the picture back would overwrite a file the sort never
    // touched. Both files must survive the refusal.
    WriteFile(source, "a new picture under the old name");

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Refused);
    EXPECT_EQ(undone.description,
              "Nothing moved back: a file named beach.jpg is in " + dir / "Pictures" + " again");
    EXPECT_EQ(ReadFile(source), "a new picture under the old name");
    EXPECT_EQ(ReadFile(target), kPicture);
}

TEST_F(SortJournalTest, UndoOfAMoveLeavesAFileThatIsNoLongerThePictureMoved)
{
    Sort(Kind::Move, target);
    std::filesystem::remove(target);
    WriteFile(target, "someone else's picture");

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Refused);
    EXPECT_EQ(ReadFile(target), "someone else's picture");
    // A refused undo must not put the other file under the picture's old name either.
    EXPECT_EQ(ReadFile(source), "<missing>");
}

// Found its twin there: wrote nothing, so nothing is removed.
TEST_F(SortJournalTest, UndoOfASortThatFoundTheSameBytesRemovesNothing)
{
    WriteFile(target, kPicture);
    // The inode number is kept because the bytes cannot show whether the twin was removed and
    // written again with equal contents.
    const ino_t twin = [&] {
        struct stat st {};
        stat(target.c_str(), &st);
        return st.st_ino;
    }();
    // The copy comes first because the move takes the source away. Neither writes the target, as
    // the twin already holds the same bytes.
    Sort(Kind::Copy, target);
    Sort(Kind::Move, target);
    ASSERT_EQ(ReadFile(source), "<missing>");

    // This takes back the move: the source has to reappear while the twin stays, so the target
    // cannot simply be renamed back.
    EXPECT_EQ(journal.UndoLast().outcome, Undone::Undone);
    EXPECT_EQ(ReadFile(source), kPicture) << "the moved picture comes back";
    // The copy wrote nothing, so there is nothing to remove, yet it still counts as undone.
    EXPECT_EQ(journal.UndoLast().outcome, Undone::Undone);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0) << "the twin stays";
    EXPECT_EQ(st.st_ino, twin);
}

TEST_F(SortJournalTest, UndoGoesBackThroughTheRunLastFirst)
{
    std::filesystem::create_directory(dir / "Family");
    Sort(Kind::Copy, target);
    Sort(Kind::Copy, dir / "Keep/beach (2).jpg");
    // The move has to be the last of the three, since both copies read the source.
    Sort(Kind::Move, dir / "Family/beach.jpg");

    // Each undo returns the record it took back, and its target shows the order: the move first,
    // then the second copy, then the first.
    EXPECT_EQ(journal.UndoLast().sort.target, dir / "Family/beach.jpg");
    EXPECT_EQ(ReadFile(source), kPicture);
    EXPECT_EQ(journal.UndoLast().sort.target, dir / "Keep/beach (2).jpg");
    EXPECT_EQ(ReadFile(dir / "Keep/beach (2).jpg"), "<missing>");
    EXPECT_EQ(ReadFile(target), kPicture);
    EXPECT_EQ(journal.UndoLast().sort.target, target);
    EXPECT_EQ(ReadFile(target), "<missing>");
    EXPECT_TRUE(journal.Empty());
}

TEST_F(SortJournalTest, UndoOfAMoveToAnotherFilesystemMovesItBack)
{
    TempDir other;
    const std::string mnt = other / "mnt";
    std::filesystem::create_directory(mnt);
    // Mounting needs privileges, so the test is skipped where they are missing. A rename cannot
    // cross from one filesystem to another, so the picture's bytes have to be copied both ways.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    Sort(Kind::Move, mnt + "/beach.jpg");

    const UndoResult undone = journal.UndoLast();

    EXPECT_EQ(undone.outcome, Undone::Undone) << undone.description;
    EXPECT_EQ(ReadFile(source), kPicture);
    EXPECT_EQ(ReadFile(mnt + "/beach.jpg"), "<missing>");
    // Detaches the mount even if it is still busy, and before `other` goes out of scope. The
    // checks above use EXPECT, so a failed one does not skip this line.
    umount2(mnt.c_str(), MNT_DETACH);
}

// An undo that fails on the disk stays in the history to be tried again.
TEST_F(SortJournalTest, AFailedUndoCanBeTriedAgain)
{
    Sort(Kind::Copy, target);
    // Stands in for the system call and fails the way it does, with -1 and the reason in errno.
    // EIO is what the description below puts into words.
    filecopy::ActiveSystemCalls().unlinkat = [](int, const char*, int) {
        errno = EIO;
        return -1;
    };
    const UndoResult failed = journal.UndoLast();
    // The real calls go back before any check, so that the second undo can remove the file and the
    // replacement does not outlive this test.
    filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();

    EXPECT_EQ(failed.outcome, Undone::Failed);
    EXPECT_EQ(failed.description, "Cannot remove " + target + ": read or write error on the disk");
    EXPECT_EQ(ReadFile(target), kPicture);
    EXPECT_EQ(journal.UndoLast().outcome, Undone::Undone);
    EXPECT_EQ(ReadFile(target), "<missing>");
}

} // namespace
