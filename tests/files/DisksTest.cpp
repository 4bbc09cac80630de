// The sorts on the disks people really use, each made for the test on a file
// image: copy, move, keep both and undo; a move into the picture's own folder
// spelled another way; a kill at every step of a move and of a group move.
// After each, every picture and companion stands whole under its name.

#include "files/Companions.h"
#include "files/FileCopySeam.h"
#include "files/FileMove.h"
#include "files/SortJournal.h"

#include "tests/support/Disks.h"
#include "tests/support/Files.h"
#include "tests/support/Seam.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using files::SortRecord;
using namespace testsupport;
using namespace testsupport::seam;
using Kind = files::SortRecord::Kind;
using Outcome = files::SortResult::Outcome;
using Undone = files::UndoResult::Outcome;
namespace fs = std::filesystem;
namespace filecopy = files::filecopy;

namespace {

// Runs copies, moves and undo on a newly made disk of each listed kind and compares bytes
// afterwards. DisksTest mounts the disk and puts the group in DCIM beside an empty Keep; Reset
// restores that state between rounds. For the kills, one complete run records the steps of the
// sort, then a forked child repeats it for each step and dies there while the parent looks at what
// is left. Recording and killing both work through the shared call table and gRecorder, which have
// to be put back afterwards.
struct DiskCase {
    const char* name;
    DiskKind kind;
    // Picks the other spelling of the folder in the kill tests: dcim where case is ignored,
    // DCIM/../DCIM elsewhere.
    bool caseInsensitive;
    bool symlinks;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

const DiskCase kDisks[] = {
    {"Ext4", DiskKind::Ext4, false, true},
    {"Tmpfs", DiskKind::Tmpfs, false, true},
    {"Ext4Casefold", DiskKind::Ext4Casefold, true, true},
    {"VfatKernel", DiskKind::VfatKernel, true, false},
    {"VfatFuse", DiskKind::VfatFuse, true, false},
    {"ExfatFuse", DiskKind::ExfatFuse, true, false},
    {"Ntfs3g", DiskKind::Ntfs3g, false, true},
};

struct File {
    std::string name;
    std::string bytes;
};

// The picture comes first and the RAW second; the tests rely on this through front(), [0] and [1].
const std::vector<File> kGroup = {
    {"IMG_0001.JPG", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + RandomBytes(300000, 11)},
    {"IMG_0001.CR2", "II*\0" + RandomBytes(500000, 12)},
    {"IMG_0001.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"},
};

const filecopy::SystemCalls kRecorded = Recorded<kCallNames>();

class DisksTest : public testing::TestWithParam<DiskCase> {
protected:
    void SetUp() override
    {
        disk = std::make_unique<Disk>(GetParam().kind);
        // A skip here keeps the test body from running, so from and into may stay empty. TearDown
        // still runs and does not need the disk.
        if (!disk->mounted())
            GTEST_SKIP() << GetParam().name << " skipped: " << disk->error();
        from = *disk / "DCIM";
        into = *disk / "Keep";
        Reset();
    }
    void TearDown() override
    {
        // KillAtEveryStep returns early on a failure without restoring these two, so they are
        // restored here before another test starts.
        filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
        gRecorder = nullptr;
    }

    // Both folders as at the start: the group in DCIM, nothing in Keep.
    void KillAtEveryStepOfEachMove(const std::function<void(const std::string& target)>& move);
    // Empties the folders instead of removing them, so leftovers of a killed sort go too. Files
    // outside DCIM and Keep are not touched.
    void Reset(const std::vector<File>& group = kGroup)
    {
        for (const std::string& folder : {from, into}) {
            if (fs::exists(folder))
                for (const std::string& name : Names(folder))
                    fs::remove_all(folder + "/" + name);
            fs::create_directory(folder);
        }
        for (const File& f : group)
            WriteFile(from + "/" + f.name, f.bytes);
    }

    // Every member whole under its name in DCIM, Keep or one of the others,
    // and nothing partial under its name in Keep or the others.
    void ExpectEveryMemberWhole(const std::vector<std::string>& others = {},
                                const std::vector<File>& group = kGroup) const
    {
        for (const File& f : group) {
            // One whole copy is enough: a kill between the writing and the removal rightly leaves
            // the picture in both places.
            bool whole = ReadFile(from + "/" + f.name) == f.bytes || ReadFile(into + "/" + f.name) == f.bytes;
            for (const std::string& other : others)
                whole = whole || ReadFile(other + "/" + f.name) == f.bytes;
            EXPECT_TRUE(whole) << f.name << " is lost";
            std::vector<std::string> folders = others;
            folders.push_back(into);
            for (const std::string& folder : folders) {
                // ReadFile answers "<missing>" for a file that is not there, which is allowed;
                // anything else has to be the full bytes.
                const std::string there = ReadFile(folder + "/" + f.name);
                EXPECT_TRUE(there == "<missing>" || there == f.bytes) << "a partial " << f.name << " in " << folder;
            }
        }
    }
    // Looks only at the group's own files, so extra ones pass; the tests check Names where a
    // folder has to be empty.
    void ExpectAllIn(const std::string& folder, const std::vector<File>& group = kGroup) const
    {
        for (const File& f : group)
            EXPECT_EQ(ReadFile(folder + "/" + f.name), f.bytes) << f.name << " in " << folder;
    }

    // Unlike the folder, the target is a full path with the picture's new name, so the same
    // picture can be sent to any spelling of its place.
    files::GroupSortResult Sort(Kind kind, const std::string& target, const std::string& picture = "IMG_0001.JPG")
    {
        SortRecord sort;
        sort.kind = kind;
        sort.source = from + "/" + picture;
        sort.target = target;
        return files::SortGroup(sort, files::CompanionsOf(sort.source));
    }

    // Runs sort, recording each call it makes, then ends a child at each of
    // those calls in turn; after each, every member is whole somewhere.
    void KillAtEveryStep(const std::function<void()>& sort, const std::vector<std::string>& others)
    {
        Recorder recorder;
        filecopy::ActiveSystemCalls() = kRecorded;
        gRecorder = &recorder;
        sort();
        // Copied because recorder is replaced in the loop below.
        const std::vector<std::string> steps = recorder.steps;
        ASSERT_FALSE(steps.empty());
        for (const std::string& step : steps) {
            SCOPED_TRACE("killed at " + step);
            Reset();
            // A step is a call's name and its number, so "linkat #2" gives the name "linkat" and
            // the number 2; the + 2 skips the space and the hash sign.
            const size_t mark = step.rfind(" #");
            Rule kill{step.substr(0, mark), std::stoi(step.substr(mark + 2))};
            // SIGKILL cannot be caught, so no destructor or clean-up of the sort gets to run. It
            // strikes before the call, which therefore has no effect.
            kill.before = [] { raise(SIGKILL); };
            // A new recorder starts with the rule in place and no earlier steps. It is set before
            // the fork so that the child inherits it through gRecorder.
            recorder = Recorder{{kill}, {}, {}};
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                sort();
                // Leaves without destructors or exit handlers, so a child that was not killed does
                // not clean up the disk its parent still uses.
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            // A child that ended by itself never came to the step, so that round has shown nothing
            // about a kill there.
            EXPECT_TRUE(WIFSIGNALED(status)) << "the step did not come again";
            ExpectEveryMemberWhole(others);
            if (HasFailure())
                return;
        }
        gRecorder = nullptr;
        filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
    }

    std::unique_ptr<Disk> disk;
    std::string from;
    std::string into;
    files::SortJournal journal;
};

TEST_P(DisksTest, CopyMoveAndUndoKeepEveryPictureWhole)
{
    for (const Kind kind : {Kind::Copy, Kind::Move}) {
        SCOPED_TRACE(kind == Kind::Copy ? "copy" : "move");
        Reset();
        const files::GroupSortResult sorted = Sort(kind, into + "/IMG_0001.JPG");
        ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
        ExpectAllIn(into);
        if (kind == Kind::Copy)
            ExpectAllIn(from);
        else
            EXPECT_EQ(Names(from), std::vector<std::string>{}) << "a source or a leftover of ours stays";

        journal.Record(sorted.record);
        const files::UndoResult undone = journal.UndoLast();
        // The second round uses the same disk and journal, so the test stops here if the first
        // could not be undone.
        ASSERT_EQ(undone.outcome, Undone::Undone) << undone.description;
        ExpectAllIn(from);
        EXPECT_EQ(Names(into), std::vector<std::string>{});
    }
}

// Keep both, also for a name at the limit of 255 bytes.
TEST_P(DisksTest, KeepBothWritesNamesTheDiskTakesAndUndoPutsThemBack)
{
    // With .JPG added the name has 251 + 4 = 255 bytes, so there is no room for " (2)" unless the
    // stem is cut.
    const std::string longStem(251, 'a');
    const std::vector<std::vector<File>> groups = {
        kGroup,
        {{longStem + ".JPG", kGroup[0].bytes}, {longStem + ".CR2", kGroup[1].bytes}},
    };
    for (const std::vector<File>& group : groups) {
        SCOPED_TRACE(group.front().name.size() > 100 ? "long name" : "short name");
        Reset(group);
        WriteFile(into + "/" + group.front().name, "another picture");
        const std::string picture = from + "/" + group.front().name;
        const std::string name = files::FreeGroupName(into, picture, files::CompanionsOf(picture));
        ASSERT_FALSE(name.empty());
        EXPECT_LE(name.size(), 255u);

        const files::GroupSortResult sorted = Sort(Kind::Move, into + "/" + name, group.front().name);

        ASSERT_EQ(sorted.result.outcome, Outcome::Written) << sorted.result.description;
        EXPECT_EQ(ReadFile(into + "/" + name), group.front().bytes);
        EXPECT_EQ(ReadFile(into + "/" + group.front().name), "another picture");
        // The group under its new names and the other picture, which was there first.
        EXPECT_EQ(Names(into).size(), group.size() + 1);
        journal.Record(sorted.record);
        const files::UndoResult undone = journal.UndoLast();
        ASSERT_EQ(undone.outcome, Undone::Undone) << undone.description;
        ExpectAllIn(from, group);
        EXPECT_EQ(Names(into), std::vector<std::string>{group.front().name});
    }
}

// The picture's own folder named another way: the sort finds the picture
// itself there and must remove nothing.
TEST_P(DisksTest, AMoveIntoThePicturesOwnFolderSpelledAnotherWayLosesNothing)
{
    std::vector<std::pair<std::string, std::string>> spellings = {
        {"folder in another case", *disk / "dcim/IMG_0001.JPG"},
        {"name in another case", from + "/img_0001.jpg"},
        {"through ..", from + "/../DCIM/IMG_0001.JPG"},
    };
    if (GetParam().symlinks) {
        // The link's target is relative, so it leads to the DCIM beside it on the disk. Reset
        // leaves the link in place.
        fs::create_directory_symlink("DCIM", *disk / "link");
        spellings.push_back({"through a link", *disk / "link/IMG_0001.JPG"});
    }
    for (const auto& [how, target] : spellings) {
        for (const bool group : {false, true}) {
            SCOPED_TRACE(how + (group ? ", with companions" : ", alone"));
            Reset();
            const files::GroupSortResult sorted = group ? Sort(Kind::Move, target) : files::GroupSortResult{};
            const files::SortResult moved = group ? sorted.result : files::MoveFile(from + "/IMG_0001.JPG", target);
            // The right outcome depends on the disk: where case counts, dcim does not exist and
            // img_0001.jpg is a free name. A success or a failure is accepted; what matters is the
            // bytes checked below.
            EXPECT_TRUE(moved.ok() || moved.outcome == Outcome::Failed) << moved.description;
            if (!group) {
                // MoveFile returns no record, so one is put together from its result. Undo needs
                // to know whether a file was written, which one, and whether the source was
                // removed.
                SortRecord record;
                record.kind = Kind::Move;
                record.source = from + "/IMG_0001.JPG";
                record.target = target;
                record.wrote = moved.outcome == Outcome::Written;
                record.written = moved.written;
                record.sourceRemoved = moved.sourceRemoved;
                journal.Record(record);
            } else {
                journal.Record(sorted.record);
            }
            // Whole in DCIM, or under the name the move gave it.
            const std::string folder = target.substr(0, target.rfind('/'));
            const std::string picture = from + "/IMG_0001.JPG";
            for (const File& f : group ? kGroup : std::vector<File>{kGroup[0]}) {
                // Works out where the move would have put this member, from the folder and the
                // name in target.
                const std::string moved = folder + "/"
                    + files::MemberTargetName(picture, from + "/" + f.name, target.substr(target.rfind('/') + 1));
                EXPECT_TRUE(ReadFile(from + "/" + f.name) == f.bytes || ReadFile(moved) == f.bytes)
                    << f.name << " is lost";
            }

            const files::UndoResult undone = journal.UndoLast();
            // There may be nothing to take back, so other outcomes than Undone are accepted. In
            // any case the files have to be in DCIM afterwards.
            EXPECT_NE(undone.outcome, Undone::Failed) << undone.description;
            ExpectAllIn(from, group ? kGroup : std::vector<File>{kGroup[0]});
        }
    }
}

// A kill at every step of move(target), for a move within the disk, off it,
// and into the picture's own folder spelled another way.
void DisksTest::KillAtEveryStepOfEachMove(const std::function<void(const std::string& target)>& move)
{
    // Lies in the system's temp folder and not on the disk under test, so a move to it has to
    // copy.
    TempDir local;
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"within the disk", into + "/IMG_0001.JPG"},
        {"off the disk", local / "IMG_0001.JPG"},
        {"into its own folder spelled another way", *disk / (GetParam().caseInsensitive ? "dcim" : "DCIM/../DCIM")
                                                        + "/IMG_0001.JPG"},
    };
    for (const auto& [how, target] : moves) {
        SCOPED_TRACE(how);
        // Not every compiler lets a lambda capture a structured binding, so the path gets a
        // variable of its own.
        const std::string to = target;
        KillAtEveryStep([&] { move(to); }, {local.str()});
        for (const std::string& name : Names(local.str()))
            fs::remove(local / name);
        if (HasFailure())
            return;
    }
}

TEST_P(DisksTest, AKillAtEveryStepOfAMoveLeavesThePictureWhole)
{
    // Only the picture moves here. The RAW and the sidecar stay in DCIM and are checked too, so
    // harm to a neighbour would show.
    KillAtEveryStepOfEachMove([&](const std::string& to) { files::MoveFile(from + "/IMG_0001.JPG", to); });
}

TEST_P(DisksTest, AKillAtEveryStepOfAGroupMoveLeavesEveryMemberWhole)
{
    // Sort looks for the companions on each call, so the child finds them anew in the folder that
    // Reset has just filled.
    KillAtEveryStepOfEachMove([&](const std::string& to) { Sort(Kind::Move, to); });
}

INSTANTIATE_TEST_SUITE_P(Disks, DisksTest, testing::ValuesIn(kDisks),
                         [](const testing::TestParamInfo<DiskCase>& info) { return info.param.name; });

} // namespace
