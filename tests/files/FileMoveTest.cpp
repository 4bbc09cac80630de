// The move on real files and filesystems, with faults on every call it makes
// and a kill at every step: the picture always keeps a whole name somewhere.

#include "files/FileCopySeam.h"
#include "files/FileMove.h"

#include "tests/support/Files.h"
#include "tests/support/Seam.h"
#include "tests/support/Strace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using files::FreeName;
using files::MoveFile;
using files::SortResult;
using namespace testsupport;
using namespace testsupport::seam;
using Outcome = files::SortResult::Outcome;
namespace filecopy = files::filecopy;

namespace {

// The explicit length 11 keeps the two zero bytes inside the literal. Built from the bare literal,
// the string would end at the first of them, after four bytes.
const std::string kPicture = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + RandomBytes(200000, 7);

// lstat looks at the name itself, so a symbolic link would give its own inode, not that of its
// target. 0 stands for a name that cannot be examined.
ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder of its own filesystem: a tmpfs, or a FUSE exFAT image as camera cards carry.
class Mounted {
public:
    // A refused mount does not throw. It leaves unmount_ empty and the reason in error_, so the
    // test can skip with a message. errno has to be read straight after the mount fails, before
    // another call can change it.
    explicit Mounted(const std::string& tmpfsOptions) : path_(dir_ / "mnt")
    {
        std::filesystem::create_directory(path_);
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, tmpfsOptions.c_str()) == 0)
            unmount_ = "umount -l '" + path_ + "'";
        else
            error_ = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
    }
    // An empty tag type: its only job is to select the constructor that builds the exFAT image
    // instead of mounting a tmpfs.
    struct ExFatCard {};
    explicit Mounted(ExFatCard) : path_(dir_ / "mnt")
    {
        std::filesystem::create_directory(path_);
        // The device is probed first, then the tools. The && chain inside the braces stops at the
        // first tool that is not found, and one redirection silences the output of all three
        // lookups.
        if (access("/dev/fuse", R_OK | W_OK) != 0
            || system("{ command -v mount.exfat-fuse && command -v mkfs.exfat && command -v losetup; } >/dev/null") != 0) {
            error_ = "FUSE exFAT is not available here (/dev/fuse, Debian packages exfat-fuse and exfatprogs)";
            return;
        }
        const std::string image = dir_ / "card.img", loop = dir_ / "loop";
        // system() hands back only an exit status, so the device name that losetup --show prints
        // goes through the file "loop". Each && makes a failure of an earlier step the result of
        // the whole command.
        const std::string make = "truncate -s 32M '" + image + "' && mkfs.exfat '" + image
            + "' >/dev/null 2>&1 && losetup -f --show '" + image + "' > '" + loop + "' 2>/dev/null";
        if (system(make.c_str()) != 0) {
            error_ = "no loop device for an exFAT image here";
            return;
        }
        std::string device = ReadFile(loop);
        // Cuts the newline after the device name. For "/dev/loop0\n" the last other character is
        // at index 9, so erasing starts at 10. If the file held nothing but newlines, npos + 1
        // wraps to 0 and the string becomes empty.
        device.erase(device.find_last_not_of('\n') + 1);
        if (system(("mount.exfat-fuse '" + device + "' '" + path_ + "' >/dev/null 2>&1").c_str()) != 0) {
            // The loop device is already attached, but unmount_ is still empty, so the destructor
            // would do nothing. It has to be released here or it would outlive the test.
            system(("losetup -d '" + device + "'").c_str());
            error_ = "mounting FUSE exFAT is not allowed here";
            return;
        }
        // Set only once everything stands, because a command in unmount_ is also what mounted()
        // reports. The semicolon, unlike &&, lets the loop device be detached even when umount
        // fails.
        unmount_ = "umount '" + path_ + "'; losetup -d '" + device + "'";
    }
    // This body runs before the members are destroyed, so the filesystem is unmounted while dir_,
    // which holds the mount point, still exists.
    ~Mounted()
    {
        if (!unmount_.empty())
            system(unmount_.c_str());
    }
    // A copy would carry the same unmount_ command, and the second destructor would unmount a path
    // that is no longer its own.
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    bool mounted() const { return !unmount_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // A remount changes the flags of the existing mount and keeps its files, so a test can write a
    // picture first and lock the filesystem afterwards. On failure errno is left for the caller's
    // message.
    bool MakeReadOnly() { return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    // dir_ has to stay ahead of path_: members are initialised in the order of declaration, and
    // both constructors compute path_ from dir_.
    TempDir dir_;
    std::string path_;
    std::string unmount_;
    std::string error_;
};

// Describes whatever is at a path as one string, so before and after can be compared. is_directory
// is false, without throwing, both for a missing name and for a path that runs through a regular
// file; both then go on to ReadFile.
std::string Standing(const std::string& path)
{
    return std::filesystem::is_directory(path) ? "<folder>" : ReadFile(path);
}

// The picture whole under its name in at least one of the two folders.
bool PictureSurvives(const std::string& source, const std::string& target, const std::string& bytes)
{
    return ReadFile(source) == bytes || ReadFile(target) == bytes;
}

// ---------------------------------------------------------------------------
// Outcomes on one filesystem

struct MoveCase {
    const char* name;
    // Runs once the source is written and before the move. The target comes by non-const reference
    // because some cases put something there while others point the move somewhere else.
    std::function<void(const std::string& source, std::string& target)> arrange;
    Outcome outcome;
    bool sourceStays;
    const char* description = ""; // "@" stands for the target
};

// GoogleTest finds this overload by the argument's type and uses it in its messages. Without it
// the case would be shown as raw bytes of the struct.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// AlreadyThere comes with both values of sourceStays. Equal bytes in a separate file let the
// source go. When the target is the source's own path, removing the source would destroy the only
// copy, and a hard link is likewise the same file, so there the source stays. The trailing slash
// case turns "Keep/beach.jpg" into "Keep//beach.jpg".
const MoveCase kMoveCases[] = {
    {"IntoAnotherFolder", [](const std::string&, std::string&) {}, Outcome::Written, false},
    {"IntoAFolderEndingInASlash",
     [](const std::string&, std::string& target) { target.insert(target.rfind('/'), "/"); }, Outcome::Written, false},
    {"SameBytesThereCountsAsDoneAndTheSourceGoes",
     [](const std::string&, std::string& target) { WriteFile(target, kPicture); }, Outcome::AlreadyThere, false},
    {"ThePicturesOwnFolderRemovesNothing", [](const std::string& source, std::string& target) { target = source; },
     Outcome::AlreadyThere, true},
    {"AHardLinkOfThePictureThereRemovesNothing",
     [](const std::string& source, std::string& target) { link(source.c_str(), target.c_str()); },
     Outcome::AlreadyThere, true},
    {"ADifferentFileThereIsTaken",
     [](const std::string&, std::string& target) { WriteFile(target, "someone else's picture"); }, Outcome::Taken,
     true, "Cannot move to @: a different file with this name already exists"},
    {"AFolderThereIsTaken",
     [](const std::string&, std::string& target) { std::filesystem::create_directory(target); }, Outcome::Taken, true,
     "Cannot move to @: a folder with this name already exists"},
    {"AMissingFolderFails",
     [](const std::string& source, std::string& target) {
         // The first parent_path() gives Pictures, the second the temporary folder above it, so
         // "nowhere" is a sibling of Pictures that was never created.
         target = std::filesystem::path(source).parent_path().parent_path() / "nowhere/beach.jpg";
     },
     Outcome::Failed, true, "Cannot move to @: no such folder"},
    {"AFileWhereTheFolderShouldBeFails",
     [](const std::string& source, std::string& target) {
         const std::string file = std::filesystem::path(source).parent_path().parent_path() / "file";
         WriteFile(file, "x");
         target = file + "/beach.jpg";
     },
     Outcome::Failed, true, "Cannot move to @: not a folder"},
};

class MoveOutcomeTest : public testing::TestWithParam<MoveCase> {};

TEST_P(MoveOutcomeTest, MoveLeavesThePictureWhereItSays)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "Pictures");
    std::filesystem::create_directory(dir / "Keep");
    const std::string source = dir / "Pictures/beach.jpg";
    std::string target = dir / "Keep/beach.jpg";
    WriteFile(source, kPicture);
    // Taken before the move, because a rename keeps the inode while a copy gets a new one. The
    // comparison after the move tells the two apart.
    const ino_t inode = InodeOf(source);
    GetParam().arrange(source, target);
    // Has to come after arrange, which may have changed both the target path and what stands
    // there.
    const std::string standing = Standing(target);

    const SortResult result = MoveFile(source, target);

    EXPECT_EQ(result.outcome, GetParam().outcome) << result.description;
    std::string description = GetParam().description;
    // The temporary folder's path is known only at run time, so the table cannot contain it. A
    // case without a description has no "@" and so expects an empty description from the move.
    if (const auto at = description.find('@'); at != std::string::npos)
        description.replace(at, 1, target);
    EXPECT_EQ(result.description, description);
    EXPECT_EQ(result.sourceRemoved, !GetParam().sourceStays);
    EXPECT_EQ(ReadFile(source), GetParam().sourceStays ? kPicture : "<missing>");
    if (result.outcome == Outcome::Written) {
        EXPECT_EQ(ReadFile(target), kPicture);
        EXPECT_EQ(InodeOf(target), inode) << "one filesystem: a rename, not a copy";
        EXPECT_EQ(result.written, files::WrittenFileAt(target));
    } else {
        EXPECT_EQ(Standing(target), standing) << "what stood there is untouched";
    }
}

// The case names become part of the test names. GoogleTest accepts only letters, digits and
// underscores there and requires each name to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, MoveOutcomeTest, testing::ValuesIn(kMoveCases),
                         [](const testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

TEST(MoveFileTest, MoveWithoutAPictureFailsClearly)
{
    TempDir dir;
    EXPECT_EQ(MoveFile("", dir / "beach.jpg").description, "Cannot move: no picture is shown");
    // Keep is never created in this test, yet the expected message speaks of the picture: a
    // problem with the source is reported ahead of one with the target folder.
    const SortResult gone = MoveFile(dir / "gone.jpg", dir / "Keep/gone.jpg");
    EXPECT_EQ(gone.outcome, Outcome::Failed);
    EXPECT_EQ(gone.description, "Cannot move " + dir / "gone.jpg" + ": the picture no longer exists");
    // The link dangles, since there is no beach.jpg here. Expecting "not a regular file" and not
    // "no longer exists" pins down that the move examines the link itself and does not follow it.
    symlink("beach.jpg", (dir / "link.jpg").c_str());
    EXPECT_EQ(MoveFile(dir / "link.jpg", dir / "Keep/link.jpg").description,
              "Cannot move " + dir / "link.jpg" + ": it is not a regular file");
}

TEST(MoveFileTest, MoveKeepsTheModificationTime)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "Keep");
    WriteFile(dir / "beach.jpg", kPicture);
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // expose a loss of precision: cut to microseconds, 987654321 would come back as 987654000.
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 987654321}};
    utimensat(AT_FDCWD, (dir / "beach.jpg").c_str(), times, 0);

    ASSERT_EQ(MoveFile(dir / "beach.jpg", dir / "Keep/beach.jpg").outcome, Outcome::Written);

    struct stat st {};
    ASSERT_EQ(stat((dir / "Keep/beach.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
}

// ---------------------------------------------------------------------------
// Other filesystems: a tmpfs, a full one, a read-only one, a FUSE exFAT card

TEST(MoveFileTest, MoveToAnotherFilesystemCopiesThenRemovesTheSource)
{
    Mounted disk("size=4m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    TempDir dir;
    WriteFile(dir / "beach.jpg", kPicture);

    const SortResult result = MoveFile(dir / "beach.jpg", disk / "beach.jpg");

    ASSERT_EQ(result.outcome, Outcome::Written) << result.description;
    EXPECT_TRUE(result.sourceRemoved);
    EXPECT_EQ(ReadFile(disk / "beach.jpg"), kPicture);
    EXPECT_EQ(ReadFile(dir / "beach.jpg"), "<missing>");
    EXPECT_EQ(result.written, files::WrittenFileAt(disk / "beach.jpg"));
}

TEST(MoveFileTest, MoveToAFullFilesystemFailsAndKeepsTheSource)
{
    Mounted disk("size=1m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    TempDir dir;
    // 3 << 20 is 3145728 bytes, three times what the 1 MiB tmpfs can hold, so the copy has to run
    // out of space on the way.
    const std::string big = RandomBytes(3 << 20, 3);
    WriteFile(dir / "big.jpg", big);

    const SortResult result = MoveFile(dir / "big.jpg", disk / "big.jpg");

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, "Cannot move to " + disk / "big.jpg" + ": disk full");
    EXPECT_EQ(ReadFile(dir / "big.jpg"), big);
    // The folder must be empty, which is stricter than a missing big.jpg: a partial copy left
    // under some other name would fail here too.
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{});
}

TEST(MoveFileTest, MoveToAReadOnlyFilesystemFailsAndKeepsTheSource)
{
    Mounted disk("size=1m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    ASSERT_TRUE(disk.MakeReadOnly()) << std::strerror(errno);
    TempDir dir;
    WriteFile(dir / "beach.jpg", kPicture);

    const SortResult result = MoveFile(dir / "beach.jpg", disk / "beach.jpg");

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, "Cannot move to " + disk / "beach.jpg" + ": read-only filesystem");
    EXPECT_EQ(ReadFile(dir / "beach.jpg"), kPicture);
}

TEST(MoveFileTest, MoveFromAReadOnlyFilesystemLeavesBothAndSaysSo)
{
    Mounted disk("size=1m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    // The picture must be written before the remount, as nothing can be created afterwards. The
    // read-only source can still be read, so the copy succeeds and only the removal is refused.
    // That is why SourceKept is expected, with the picture whole in both places.
    WriteFile(disk / "beach.jpg", kPicture);
    ASSERT_TRUE(disk.MakeReadOnly()) << std::strerror(errno);
    TempDir dir;

    const SortResult result = MoveFile(disk / "beach.jpg", dir / "beach.jpg");

    EXPECT_EQ(result.outcome, Outcome::SourceKept);
    EXPECT_EQ(result.description, dir / "beach.jpg" + " was written, but " + disk / "beach.jpg"
                                      + " cannot be removed: read-only filesystem");
    EXPECT_FALSE(result.sourceRemoved);
    EXPECT_EQ(ReadFile(disk / "beach.jpg"), kPicture);
    EXPECT_EQ(ReadFile(dir / "beach.jpg"), kPicture);
    EXPECT_EQ(result.written, files::WrittenFileAt(dir / "beach.jpg"));
}

// No unnamed files, no hard links, no rename that refuses to replace.
TEST(MoveFileTest, MoveOntoOffAndWithinAnExFatCard)
{
    Mounted card{Mounted::ExFatCard{}};
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    TempDir dir;
    std::filesystem::create_directory(card / "DCIM");
    WriteFile(dir / "beach.jpg", kPicture);

    // The moves in this test form a chain, each starting where the one before left the picture.
    // The ASSERTs stop the test when a link breaks, since the later steps would then fail for want
    // of a source.
    SortResult result = MoveFile(dir / "beach.jpg", card / "beach.jpg");
    ASSERT_EQ(result.outcome, Outcome::Written) << "onto the card: " << result.description;
    EXPECT_EQ(ReadFile(dir / "beach.jpg"), "<missing>");

    result = MoveFile(card / "beach.jpg", card / "DCIM/beach.jpg");
    ASSERT_EQ(result.outcome, Outcome::Written) << "within the card: " << result.description;
    // DCIM alone in the listing shows two things at once: the old name is gone, and no helper file
    // of the move was left on the card.
    EXPECT_EQ(Names(card.path()), std::vector<std::string>{"DCIM"});

    WriteFile(card / "other.jpg", "another picture");
    result = MoveFile(card / "DCIM/beach.jpg", card / "other.jpg");
    EXPECT_EQ(result.outcome, Outcome::Taken) << result.description;
    EXPECT_EQ(ReadFile(card / "other.jpg"), "another picture");

    result = MoveFile(card / "DCIM/beach.jpg", dir / "beach.jpg");
    ASSERT_EQ(result.outcome, Outcome::Written) << "off the card: " << result.description;
    EXPECT_EQ(ReadFile(dir / "beach.jpg"), kPicture);
    EXPECT_EQ(Names(card / "DCIM"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The next free name for keeping both

struct FreeNameCase {
    const char* name;
    // The first name is the one asked for and the rest are further names already in use; the test
    // passes front() to FreeName and creates them all.
    std::vector<std::string> standing;
    std::string free;
};

// The fill constructor of std::string repeats a single char, so a character of several bytes needs
// this loop.
std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

void PrintTo(const FreeNameCase& c, std::ostream* os) { *os << c.name; }

class FreeNameTest : public testing::TestWithParam<FreeNameCase> {};

TEST_P(FreeNameTest, FreeNameNumbersTheStemFromTwo)
{
    TempDir dir;
    for (const std::string& name : GetParam().standing)
        WriteFile(dir / name, "x");
    EXPECT_EQ(FreeName(dir.str(), GetParam().standing.front()), GetParam().free);
}

// The long names follow from 255 bytes. With " (2)" and ".jpg" taking 4 each, 247 remain for the
// stem: 251 a's become 247. Of 125 two-byte characters 123 fit, 246 bytes, as half a character may
// not stay. After 246 a's only one byte is left for a four-byte character, so it goes entirely.
// Without an extension 251 bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Names, FreeNameTest,
    testing::Values(FreeNameCase{"First", {"IMG_0042.JPG"}, "IMG_0042 (2).JPG"},
                    FreeNameCase{"NextFree", {"IMG_0042.JPG", "IMG_0042 (2).JPG", "IMG_0042 (3).JPG"},
                                 "IMG_0042 (4).JPG"},
                    FreeNameCase{"GapIsTaken", {"a.jpg", "a (3).jpg"}, "a (2).jpg"},
                    FreeNameCase{"LastDotSplits", {"a.b.jpg"}, "a.b (2).jpg"},
                    FreeNameCase{"NoExtension", {"scan"}, "scan (2)"},
                    FreeNameCase{"LeadingDotIsTheStem", {".hidden"}, ".hidden (2)"},
                    // The name fits the disk's 255 bytes: the stem gives way.
                    FreeNameCase{"LongNameCutsTheStem", {std::string(251, 'a') + ".jpg"},
                                 std::string(247, 'a') + " (2).jpg"},
                    FreeNameCase{"LongNameCutsBetweenCharacters", {Repeat("\xc3\xa9", 125) + ".jpg"},
                                 Repeat("\xc3\xa9", 123) + " (2).jpg"},
                    FreeNameCase{"LongNameCutsBeforeAFourByteCharacter", {std::string(246, 'a') + "\xf0\x9f\x93\xb7.jpg"},
                                 std::string(246, 'a') + " (2).jpg"},
                    FreeNameCase{"LongNameWithoutExtension", {std::string(255, 'b')}, std::string(251, 'b') + " (2)"}),
    [](const testing::TestParamInfo<FreeNameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Faults through the seam: every call of a move fails in turn, or ends the process

const filecopy::SystemCalls kRecorded = testsupport::seam::Recorded<testsupport::seam::kCallNames>();

// The ways a move goes, forced by what the filesystems refuse.
struct Route {
    const char* name;
    // Calls made to fail so that the move has to take this route. The folders all lie in one
    // temporary directory, so no mount is needed to reach the copying routes.
    std::vector<Rule> refuses;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// EXDEV is the kernel's answer to a rename across filesystems, and EINVAL its answer where the
// filesystem does not support the requested rename flag. EPERM from linkat is what a filesystem
// without hard links gives.
const Route kRoutes[] = {
    {"Rename", {}},
    {"LinkAndUnlink", {{"renameat2", 1, EINVAL}}},
    {"CopyToAnotherFilesystem", {{"renameat2", 1, EXDEV}}},
    {"CopyWhereLinksAreRefused", {{"renameat2", 1, EINVAL}, {"linkat", 1, EPERM}}},
};

class MoveSeamTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The call table is shared by the whole process, so it is swapped in before the test body
        // runs any move. gRecorder points at this fixture's own member.
        filecopy::ActiveSystemCalls() = kRecorded;
        gRecorder = &recorder;
        std::filesystem::create_directory(dir / "Pictures");
        std::filesystem::create_directory(dir / "Keep");
        WriteFile(source, kPicture);
    }
    void TearDown() override
    {
        // The recorder dies with the fixture. If the table and the pointer were left in place, a
        // move in a later test would run into a destroyed object.
        filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
        gRecorder = nullptr;
    }
    // Assigns into the same object, so gRecorder stays valid, and empties the remaining recorder
    // fields so that nothing carries over from the previous move.
    void Use(std::vector<Rule> rules) { recorder = Recorder{std::move(rules), {}, {}}; }
    // The extra rule goes to the front. On most routes the first renameat2 already has a refusal,
    // and the fault or kill for that same call has to stand ahead of it in the list.
    static std::vector<Rule> With(std::vector<Rule> rules, const Rule& more)
    {
        rules.insert(rules.begin(), more);
        return rules;
    }
    static Rule RuleFor(const std::string& recorded)
    {
        // Turns a recorded step back into a rule: "unlinkat #1" has its mark at 8, which gives the
        // name "unlinkat" and, from position 10, the number 1.
        const size_t mark = recorded.rfind(" #");
        return {recorded.substr(0, mark), std::stoi(recorded.substr(mark + 2))};
    }
    // The steps of a move that works on this route, on a fresh pair of folders.
    std::vector<std::string> StepsOf(const Route& route)
    {
        Use(route.refuses);
        EXPECT_TRUE(MoveFile(source, target).ok());
        // A copy is needed because callers loop over these steps and call Use inside the loop,
        // which replaces the recorder's contents.
        const std::vector<std::string> steps = recorder.steps;
        std::filesystem::remove(target);
        WriteFile(source, kPicture);
        return steps;
    }
    // Each call of a working move ends the process in turn.
    void KillAtEveryStep(const std::vector<Rule>& refuses)
    {
        for (const std::string& step : StepsOf({"", refuses})) {
            SCOPED_TRACE("killed at " + step);
            Rule kill = RuleFor(step);
            // SIGKILL cannot be caught, so no destructor or error path of the move gets to tidy
            // up. What is on disk at that moment is what the checks see.
            kill.before = [] { raise(SIGKILL); };
            Use(With(refuses, kill));
            // The child inherits the rules and dies in place of the test process, which then
            // inspects the files it left behind.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                MoveFile(source, target);
                // Reached only when the kill did not fire. _exit keeps the child from running the
                // test program's own exit handlers, and the normal exit then fails the signal
                // check below.
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            ASSERT_TRUE(PictureSurvives(source, target, kPicture));
            const std::string there = ReadFile(target);
            EXPECT_TRUE(there == "<missing>" || there == kPicture) << "a part of the picture under its name";
            // A killed copy may leave a file under another name. That is tolerated, but it must
            // not disturb the next round. Only the contents are removed, never Keep itself, which
            // in one test is a mount point.
            for (const std::string& name : Names(dir / "Keep"))
                std::filesystem::remove(dir / ("Keep/" + name));
            WriteFile(source, kPicture);
        }
    }
    TempDir dir;
    // Both paths are built from dir, so dir has to remain declared above them.
    const std::string source = dir / "Pictures/beach.jpg";
    const std::string target = dir / "Keep/beach.jpg";
    Recorder recorder;
};

class MoveRouteTest : public MoveSeamTest, public testing::WithParamInterface<Route> {};

TEST_P(MoveRouteTest, EveryFailingStepLeavesThePictureWholeUnderItsName)
{
    // The working move is recorded first, and then each of its calls fails once with EIO. The
    // result is free to vary, since the move may recover by another way; the checks only demand
    // that the reported outcome matches the files.
    for (const std::string& failing : StepsOf(GetParam())) {
        SCOPED_TRACE("failing " + failing);
        Rule fault = RuleFor(failing);
        fault.err = EIO;
        Use(With(GetParam().refuses, fault));

        const SortResult result = MoveFile(source, target);

        ASSERT_TRUE(PictureSurvives(source, target, kPicture));
        if (result.outcome == Outcome::Failed || result.outcome == Outcome::SourceKept)
            EXPECT_EQ(ReadFile(source), kPicture) << "the move says it failed but the picture left";
        // A failed move must also have cleaned up after itself: not one file may remain in Keep,
        // whatever its name.
        if (result.outcome == Outcome::Failed)
            EXPECT_EQ(Names(dir / "Keep"), std::vector<std::string>{}) << result.description;
        if (result.outcome == Outcome::Written) {
            EXPECT_EQ(ReadFile(target), kPicture);
            EXPECT_EQ(ReadFile(source), "<missing>");
        }
        // Back to the start for the next fault.
        std::filesystem::remove(target);
        WriteFile(source, kPicture);
    }
}

// A kill at any call of the move, on every route.
TEST_P(MoveRouteTest, AKillAtEveryStepLeavesThePictureWholeUnderItsName)
{
    KillAtEveryStep(GetParam().refuses);
}

INSTANTIATE_TEST_SUITE_P(Routes, MoveRouteTest, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

// The destination a filesystem of its own: the kernel refuses the rename.
TEST_F(MoveSeamTest, AKillAtEveryStepOfAMoveToAnotherFilesystemLeavesThePictureWhole)
{
    // Mounted over the fixture's empty folder, so source and target paths stay the same while the
    // kernel itself refuses the rename. 2 MiB is ample for a picture of about 200 KB.
    const std::string keep = dir / "Keep";
    if (mount("tmpfs", keep.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    const std::vector<std::string> steps = StepsOf({"", {}});
    // A plain rename needs no unlinkat, so this step in the record proves that the source was
    // removed after a copy. Otherwise the kills below would test the wrong route.
    EXPECT_TRUE(std::find(steps.begin(), steps.end(), "unlinkat #1") != steps.end()) << "not moved by a copy";
    KillAtEveryStep({});
    // Still reached when an ASSERT fails in KillAtEveryStep, because that returns only from the
    // helper. The mount has to go before the fixture's temporary folder does.
    umount2(keep.c_str(), MNT_DETACH);
}

TEST_F(MoveSeamTest, ARemovalThatFailsLeavesBothAndSaysSo)
{
    Use({{"renameat2", 1, EXDEV}, {"unlinkat", 0, EIO}});

    const SortResult result = MoveFile(source, target);

    EXPECT_EQ(result.outcome, Outcome::SourceKept);
    EXPECT_EQ(result.description,
              target + " was written, but " + source + " cannot be removed: read or write error on the disk");
    EXPECT_EQ(ReadFile(source), kPicture);
    EXPECT_EQ(ReadFile(target), kPicture);
}

// Holds the path for the replacement linkat below. A lambda that captures can't be turned into a
// plain function pointer, so the path has to come from a global.
std::string gRewritten;

// Another program writes the picture anew once the copy stands: the new
// picture is not the one copied, so it stays.
TEST_F(MoveSeamTest, APictureRewrittenDuringTheMoveStays)
{
    Use({{"renameat2", 1, EXDEV}});
    gRewritten = source;
    // linkat is the call that gives the finished copy its name. The real call runs first and the
    // source is rewritten only after it, so the change falls between the copy and the removal. The
    // seven added bytes change the size as well as the content.
    filecopy::ActiveSystemCalls().linkat = [](int od, const char* op, int nd, const char* np, int f) {
        const int linked = Real().linkat(od, op, nd, np, f);
        WriteFile(gRewritten, kPicture + "changed");
        return linked;
    };

    const SortResult result = MoveFile(source, target);

    EXPECT_EQ(result.outcome, Outcome::SourceKept);
    EXPECT_EQ(result.description,
              target + " was written, but " + source + " cannot be removed: it changed during the move");
    EXPECT_EQ(ReadFile(source), kPicture + "changed");
    EXPECT_EQ(ReadFile(target), kPicture);
}

// ---------------------------------------------------------------------------
// The same faults injected by strace into the calls the kernel really sees

struct KernelFault {
    const char* name;
    const char* strace;
    Outcome outcome;
    // For a killed case the outcome is never compared, as the process dies before reporting one.
    // Failed is entered there so that the last check expects the source still in place.
    bool killed = false;
};

void PrintTo(const KernelFault& k, std::ostream* os) { *os << k.name; }

const KernelFault kKernelFaults[] = {
    {"RenameRefusedAcrossFilesystems", "-e trace=renameat2 -e inject=renameat2:error=EXDEV", Outcome::Written},
    {"RenameWithoutNoReplace", "-e trace=renameat2 -e inject=renameat2:error=EINVAL", Outcome::Written},
    {"RemovalFails", "-e trace=renameat2,unlinkat -e inject=renameat2:error=EXDEV -e inject=unlinkat:error=EIO",
     Outcome::SourceKept},
    {"FlushFailsDuringTheCopy", "-e trace=renameat2,fsync -e inject=renameat2:error=EXDEV -e inject=fsync:error=EIO",
     Outcome::Failed},
    {"KilledAtTheRename", "-e trace=renameat2 -e inject=renameat2:signal=SIGKILL", Outcome::Failed, true},
    {"KilledAtTheRemoval", "-e trace=renameat2,unlinkat -e inject=renameat2:error=EXDEV -e inject=unlinkat:signal=SIGKILL",
     Outcome::Failed, true},
};

// The outcome crosses from the traced process to the checking one as text, and both sides take the
// word from here. Leaving out a default lets the compiler warn when an enumerator is added but not
// listed.
const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Written: return "Written";
    case Outcome::AlreadyThere: return "AlreadyThere";
    case Outcome::Taken: return "Taken";
    case Outcome::SourceKept: return "SourceKept";
    case Outcome::Failed: return "Failed";
    }
    return "?";
}

class MoveKernelFaultTest : public testing::TestWithParam<KernelFault> {};

TEST_P(MoveKernelFaultTest, KernelFaultLeavesThePictureWholeUnderItsName)
{
    // Under strace this same test is the move the faults are injected into.
    if (const char* source = getenv("SORVANE_MOVE_SOURCE")) {
        const SortResult result = MoveFile(source, getenv("SORVANE_MOVE_TARGET"));
        // The leading newline puts the word at the start of a line whatever the test runner
        // printed before it, and the checking side searches for exactly this text.
        std::printf("\noutcome=%s\n", OutcomeName(result.outcome));
        // The traced run ends here. Going on would start strace again from within itself.
        return;
    }
    if (!StraceCanTrace())
        GTEST_SKIP() << "strace is missing or may not trace here";
    TempDir dir;
    std::filesystem::create_directory(dir / "Pictures");
    std::filesystem::create_directory(dir / "Keep");
    std::filesystem::create_directory(dir / "tmp");
    const std::string source = dir / "Pictures/beach.jpg", target = dir / "Keep/beach.jpg";
    WriteFile(source, kPicture);

    const std::string output = RerunUnderStrace(
        dir / "tmp", {{"SORVANE_MOVE_SOURCE", source}, {"SORVANE_MOVE_TARGET", target}}, GetParam().strace);

    const size_t at = output.find("\noutcome=");
    if (GetParam().killed) {
        EXPECT_EQ(at, std::string::npos) << "the move was not killed";
    } else {
        ASSERT_NE(at, std::string::npos) << output;
        // "\noutcome=" is 9 characters long. With at = 0 and "Written" following, the next newline
        // is at 16, so 16 - 0 - 9 = 7 characters are taken. The search starts at at + 1 to pass
        // over the marker's own newline.
        EXPECT_EQ(output.substr(at + 9, output.find('\n', at + 1) - at - 9), OutcomeName(GetParam().outcome));
    }
    EXPECT_TRUE(PictureSurvives(source, target, kPicture));
    const std::string there = ReadFile(target);
    EXPECT_TRUE(there == "<missing>" || there == kPicture);
    // Only a completed move may take the source away. After a failed removal, a failed flush or a
    // kill the picture must still be under its old name.
    if (GetParam().outcome == Outcome::Written)
        EXPECT_EQ(ReadFile(source), "<missing>");
    else
        EXPECT_EQ(ReadFile(source), kPicture);
}

INSTANTIATE_TEST_SUITE_P(Faults, MoveKernelFaultTest, testing::ValuesIn(kKernelFaults),
                         [](const testing::TestParamInfo<KernelFault>& info) { return info.param.name; });

} // namespace
