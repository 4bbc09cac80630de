// The Trash as the desktop lays it out: on the home disk, on another disk
// (a tmpfs) with and without its shared .Trash, and where none can be used.

#include "files/SortJournal.h"
#include "files/Trash.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using files::MoveToTrash;
using files::TrashResult;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Points XDG_DATA_HOME into a temporary folder, so the home trash the tests look at is data +
// "/Trash" and not that of the account running them. A test calls MoveToTrash after SetUp has set
// the variable, then reads the disk back to see what happened.
class TrashTest : public testing::Test {
protected:
    void SetUp() override
    {
        data = temp / "data";
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        fs::create_directories(temp / "pics");
    }
    // The variable belongs to the process, not to the fixture, so it is cleared here and a later
    // test does not inherit this folder.
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }
    std::string Info(const std::string& trash, const std::string& name) const
    {
        return ReadFile(trash + "/info/" + name + ".trashinfo");
    }
    TempDir temp;
    std::string data;
};

std::string Uid() { return std::to_string(::getuid()); }

// The newlines at both ends make it match a whole line. It checks the shape of the date, not its
// value, so the test needs no clock.
const std::regex kDate("\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");

} // namespace

TEST_F(TrashTest, OnTheHomeDiskTheFileAndItsInfoGoUnderXdgDataHome)
{
    // The name holds a two-byte UTF-8 letter, a space and a percent sign, which the info file must
    // escape: C3 A9 becomes %C3%A9, the space %20 and the percent sign %25, while the slashes stay
    // as they are.
    const std::string picture = temp / "pics/caf\xC3\xA9 50%.jpg";
    WriteFile(picture, "picture");
    WriteFile(temp / "pics/caf\xC3\xA9 50%.xmp", "sidecar");

    const TrashResult trashed = MoveToTrash({picture, temp / "pics/caf\xC3\xA9 50%.xmp"});

    ASSERT_EQ(trashed.outcome, TrashResult::Outcome::Trashed) << trashed.description;
    const std::string trash = data + "/Trash";
    EXPECT_FALSE(fs::exists(picture));
    EXPECT_EQ(ReadFile(trash + "/files/caf\xC3\xA9 50%.jpg"), "picture");
    EXPECT_EQ(ReadFile(trash + "/files/caf\xC3\xA9 50%.xmp"), "sidecar");
    const std::string info = Info(trash, "caf\xC3\xA9 50%.jpg");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + temp.str() + "/pics/caf%C3%A9%2050%25.jpg\n")) << info;
    EXPECT_TRUE(std::regex_search(info, kDate)) << info;
    EXPECT_EQ(trashed.files.size(), 2u);
    // The mask leaves out the set-id and sticky bits, so what is compared is the plain mode, 0700.
    EXPECT_EQ(fs::status(trash + "/files").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TrashTest, ANameAlreadyInTheTrashTakesTheNextFreeOneAndEachComesBack)
{
    const std::string picture = temp / "pics/a.jpg";
    WriteFile(picture, "first");
    ASSERT_TRUE(MoveToTrash({picture}).ok());
    WriteFile(picture, "second");
    const TrashResult second = MoveToTrash({picture});
    ASSERT_TRUE(second.ok()) << second.description;
    const std::string trash = data + "/Trash";
    // The number goes before the extension, so "a.jpg" becomes "a (2).jpg". The info file follows
    // the name in the trash, "a (2).jpg.trashinfo", while its Path line still gives the original
    // place.
    EXPECT_EQ(second.files[0].trashed, trash + "/files/a (2).jpg");
    EXPECT_EQ(ReadFile(trash + "/files/a.jpg"), "first");
    EXPECT_EQ(ReadFile(trash + "/files/a (2).jpg"), "second");
    EXPECT_TRUE(Info(trash, "a (2).jpg").starts_with("[Trash Info]\nPath=" + picture + "\n"));

    // RestoreFromTrash answers with an empty string on success and with a text otherwise. The
    // place is free here because both pictures have been moved away.
    EXPECT_EQ(files::RestoreFromTrash(second.files[0]), "");
    EXPECT_EQ(ReadFile(picture), "second");
    EXPECT_FALSE(fs::exists(second.files[0].info));
    // The restored "second" now stands at that path, so bringing "first" back must be refused. The
    // entry is written out by hand: original path, file in the trash, info file.
    EXPECT_NE(files::RestoreFromTrash({picture, trash + "/files/a.jpg", trash + "/info/a.jpg.trashinfo"}), "")
        << "brought back over a file of that name";
    EXPECT_EQ(ReadFile(picture), "second");
}

TEST_F(TrashTest, AMemberThatCannotGoBringsTheOthersBack)
{
    const std::string picture = temp / "pics/a.jpg";
    WriteFile(picture, "picture");
    // a.CR2 was not created, so the second member must fail after a first one that could go. The
    // group goes whole or not at all.
    const TrashResult trashed = MoveToTrash({picture, temp / "pics/a.CR2"});
    EXPECT_EQ(trashed.outcome, TrashResult::Outcome::Failed);
    EXPECT_NE(trashed.description.find("Nothing was changed"), std::string::npos) << trashed.description;
    EXPECT_EQ(ReadFile(picture), "picture");
    // Both folders must exist for is_empty not to throw, and neither may keep a leftover: no moved
    // picture and no info file written ahead of a move.
    EXPECT_TRUE(fs::is_empty(data + "/Trash/files"));
    EXPECT_TRUE(fs::is_empty(data + "/Trash/info"));
}

TEST_F(TrashTest, TheJournalTakesATrashBackAndItsInfoGoes)
{
    const std::string picture = temp / "pics/a.jpg";
    WriteFile(picture, "picture");
    const TrashResult trashed = MoveToTrash({picture});
    ASSERT_TRUE(trashed.ok());
    files::SortRecord record;
    record.kind = files::SortRecord::Kind::Trash;
    record.source = picture;
    record.target = trashed.files[0].trashed;
    record.wrote = true;
    // This describes the file as it lies in the trash, so it has to be taken after the move, while
    // the target exists.
    record.written = *files::WrittenFileAt(record.target);
    record.sourceRemoved = true;
    // The record is given no path for the info file; TrashInfoOf derives it from the trashed path,
    // and must arrive at the one MoveToTrash reported.
    EXPECT_EQ(files::TrashInfoOf(record.target), trashed.files[0].info);
    files::SortJournal journal;
    journal.Record(record);
    EXPECT_EQ(journal.UndoLast().outcome, files::UndoResult::Outcome::Undone);
    EXPECT_EQ(ReadFile(picture), "picture");
    EXPECT_FALSE(fs::exists(trashed.files[0].info));
    EXPECT_FALSE(fs::exists(trashed.files[0].trashed));
}

// Another disk: the trash at its top, by the layout the desktop reads.
enum class Shared { None, Sticky, NotSticky, ALink };

// One row of the table: how .Trash stands on the disk beforehand, and which of the two trash
// folders must then be used.
struct OtherDiskCase {
    const char* name;
    Shared shared;
    bool inShared; // else $topdir/.Trash-$uid
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of as
// raw bytes.
void PrintTo(const OtherDiskCase& c, std::ostream* os) { *os << c.name; }

class OtherDiskTrashTest : public TrashTest, public testing::WithParamInterface<OtherDiskCase> {};

TEST_P(OtherDiskTrashTest, TheDisksOwnTrashHoldsItWithAPathFromItsTop)
{
    Tmpfs disk("size=4m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    const OtherDiskCase& c = GetParam();
    switch (c.shared) {
    case Shared::None: break;
    // The mode is set by chmod because create_directory is subject to the umask. 01777 is the
    // sticky bit with full access for everyone; the next case differs by that one bit, and must
    // fall back to the user's own folder.
    case Shared::Sticky: fs::create_directory(disk / ".Trash"); ::chmod((disk / ".Trash").c_str(), 01777); break;
    case Shared::NotSticky: fs::create_directory(disk / ".Trash"); ::chmod((disk / ".Trash").c_str(), 0777); break;
    case Shared::ALink:
        // The folder behind the link has the right mode, so the link itself is the one reason left
        // to turn it down.
        fs::create_directory(disk / "elsewhere");
        ::chmod((disk / "elsewhere").c_str(), 01777);
        fs::create_directory_symlink(disk / "elsewhere", disk / ".Trash");
        break;
    }
    fs::create_directories(disk / "DCIM/100");
    WriteFile(disk / "DCIM/100/b.jpg", "picture");

    const TrashResult trashed = MoveToTrash({disk / "DCIM/100/b.jpg"});

    ASSERT_TRUE(trashed.ok()) << trashed.description;
    // For user 1000 this is .Trash/1000 in the shared folder, or .Trash-1000 beside it at the top
    // of the disk.
    const std::string trash = c.inShared ? disk / (".Trash/" + Uid()) : disk / (".Trash-" + Uid());
    EXPECT_EQ(ReadFile(trash + "/files/b.jpg"), "picture");
    // On another disk the path is relative to its top and has no leading slash, so it still holds
    // when the disk is mounted elsewhere.
    EXPECT_TRUE(Info(trash, "b.jpg").starts_with("[Trash Info]\nPath=DCIM/100/b.jpg\n")) << Info(trash, "b.jpg");
    EXPECT_FALSE(fs::exists(disk / "DCIM/100/b.jpg"));
    EXPECT_FALSE(fs::exists(data + "/Trash/files/b.jpg")) << "crossed to the home disk";
    if (c.shared == Shared::ALink)
        EXPECT_TRUE(fs::is_empty(disk / "elsewhere"));
    EXPECT_EQ(files::RestoreFromTrash(trashed.files[0]), "");
    EXPECT_EQ(ReadFile(disk / "DCIM/100/b.jpg"), "picture");
}

INSTANTIATE_TEST_SUITE_P(Layouts, OtherDiskTrashTest,
                         testing::Values(OtherDiskCase{"NoSharedTrash", Shared::None, false},
                                         OtherDiskCase{"AStickySharedTrash", Shared::Sticky, true},
                                         OtherDiskCase{"ASharedTrashThatIsNotSticky", Shared::NotSticky, false},
                                         OtherDiskCase{"ASharedTrashThatIsALink", Shared::ALink, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrashTest, OnAReadOnlyDiskItSaysSoAndChangesNothing)
{
    Tmpfs card("size=4m");
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    // The files have to be written before the disk turns read-only.
    WriteFile(card / "b.jpg", "picture");
    WriteFile(card / "b.xmp", "sidecar");
    ASSERT_TRUE(card.MakeReadOnly());

    const TrashResult trashed = MoveToTrash({card / "b.jpg", card / "b.xmp"});

    // NoTrash is told apart from Failed, the outcome when a member of the group cannot be moved.
    EXPECT_EQ(trashed.outcome, TrashResult::Outcome::NoTrash);
    EXPECT_NE(trashed.description.find("read-only"), std::string::npos) << trashed.description;
    EXPECT_NE(trashed.description.find("Nothing was changed"), std::string::npos) << trashed.description;
    EXPECT_EQ(ReadFile(card / "b.jpg"), "picture");
    EXPECT_EQ(ReadFile(card / "b.xmp"), "sidecar");
    EXPECT_FALSE(fs::exists(card / (".Trash-" + Uid())));
}
