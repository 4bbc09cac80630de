/*
 * Runs CopyFile against real folders, mounted filesystems and a replaceable table of system calls,
 * and checks the result together with what the disk holds afterwards. The table-driven suites
 * share one shape: a case arranges a layout, the test copies, then compares outcome, description,
 * bytes and folder listing. Suites that swap the active system calls put the real ones back in
 * TearDown, because that table outlives a single test. Tests that need the copy to die or to run
 * under a lowered limit do it in a forked child and judge the remains from the parent. The last
 * suite reruns itself under strace so that the kernel's own answers are faulty.
 */
#include "files/FileCopy.h"
#include "files/FileCopySeam.h"

#include "tests/support/Files.h"
#include "tests/support/FuseMount.h"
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
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
using namespace testsupport::seam;
using files::CopyFile;
using files::CopyResult;
using Outcome = files::CopyResult::Outcome;
namespace filecopy = files::filecopy;

namespace {

// A small picture with the bytes text handling tends to spoil.
const std::string kPicture = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\r\n\x1a\n", 16) + RandomBytes(3000, 1);

// What stands under a path, precise enough to see any change to it.
std::string Standing(const std::string& path)
{
    struct stat st {};
    // lstat describes a link itself and does not follow it, so a dangling link shows as a link and
    // not as missing, and a link swapped for its target is noticed.
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    // Inode and change time catch what the bytes cannot: a file replaced by an equal one gets
    // another inode, and a rewrite with the same bytes moves ctime, which no call can set back to
    // a chosen value.
    const std::string identity = " ino " + std::to_string(st.st_ino) + " ctime "
        + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISDIR(st.st_mode))
        return "folder" + identity;
    if (S_ISLNK(st.st_mode))
        return "link to " + std::filesystem::read_symlink(path).string() + identity;
    // This return must come before the read below: opening a fifo that has no writer would block
    // the test for good.
    if (S_ISFIFO(st.st_mode))
        return "fifo" + identity;
    const std::string bytes = ReadFile(path);
    // The bytes go in as size and hash, so a failed comparison prints one short line and not
    // megabytes of picture data.
    return "file of " + std::to_string(bytes.size()) + " bytes hashed "
        + std::to_string(std::hash<std::string>{}(bytes)) + identity;
}

std::string Failure(const std::string& target, const std::string& cause)
{
    // The whole sentence is compared in the tests, so a change to the wording or punctuation in
    // the copy has to be made here too.
    return "Cannot copy to " + target + ": " + cause;
}

bool IsPartName(const std::string& name)
{
    const std::string prefix = filecopy::kPartPrefix, suffix = filecopy::kPartSuffix;
    // The length test comes first and guards the last line: for a name shorter than the suffix the
    // subtraction would wrap around to a huge position. It also keeps prefix and suffix from
    // overlapping in a short name. The random part itself is not looked at, only its length.
    return name.size() == prefix.size() + filecopy::kPartRandomLength + suffix.size()
        && name.compare(0, prefix.size(), prefix) == 0
        && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---------------------------------------------------------------------------
// Outcomes on real files

struct Paths {
    // Handed to CopyFile as they stand, so a case can put in a doubled slash, a bare name or a
    // path that leads nowhere.
    std::string source;
    std::string target;
    std::string folder;                 // the destination folder, listed before and after
    // Typically the file behind a link, or a path that does not exist and must not come into
    // being.
    std::vector<std::string> watched{}; // further paths that must not change
};

struct OutcomeCase {
    // Becomes part of the test's name, so it must be unique in the table and hold nothing but
    // letters, digits and underscores.
    const char* name;
    // Builds the layout inside the given folder and returns the paths. It runs before the
    // snapshots are taken, so it may change files freely.
    std::function<Paths(const TempDir&)> arrange;
    Outcome outcome;
    const char* cause = nullptr; // for Failed
};

// GoogleTest finds this overload by argument lookup and prints the case by name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The usual layout: the picture in Pictures, the destination folder Keep.
Paths Usual(const TempDir& dir, const std::string& name = "beach.jpg")
{
    // Expects a fresh folder. Most cases start from this layout and then bend one thing, so what
    // differs from a plain successful copy is what the case adds.
    std::filesystem::create_directory(dir / "Pictures");
    std::filesystem::create_directory(dir / "Keep");
    WriteFile(dir / ("Pictures/" + name), kPicture);
    return {dir / ("Pictures/" + name), dir / ("Keep/" + name), dir / "Keep"};
}

// Copied cases must add exactly one name to the folder; the others must leave it as it was. Failed
// cases also carry the exact cause, which is compared word for word, while AlreadyThere cases
// leave it null.
const OutcomeCase kOutcomeCases[] = {
    {"NewPicture", [](const TempDir& d) { return Usual(d); }, Outcome::Copied},
    {"EmptyPicture",
     [](const TempDir& d) {
         Paths p = Usual(d);
         WriteFile(p.source, "");
         return p;
     },
     Outcome::Copied},
    {"LargePicture",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // 5 MiB and 123 bytes, 5243003 in all: the odd tail means that copying in round blocks
         // ends with a short one.
         WriteFile(p.source, RandomBytes((5 << 20) + 123, 2));
         return p;
     },
     Outcome::Copied},
    {"NameThatIsNotUtf8", [](const TempDir& d) { return Usual(d, "caf\xe9 \xff\xfe.jpg"); }, Outcome::Copied},
    {"FolderEndingInSlash",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // The doubled slash must not end up in the name: the test takes the last path component,
         // beach.jpg, and expects just that in the listing.
         p.target = d / "Keep//beach.jpg";
         return p;
     },
     Outcome::Copied},
    {"SameBytesThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         WriteFile(p.target, kPicture);
         return p;
     },
     Outcome::AlreadyThere},
    {"HardLinkOfThePictureThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // Both names now lead to one inode. Making the link moves its ctime, which does no harm
         // because the snapshots come later.
         link(p.source.c_str(), p.target.c_str());
         return p;
     },
     Outcome::AlreadyThere},
    {"PicturesOwnFolder",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // Source and target are one path here. Opening it for writing with truncation would
         // destroy the picture, which the unchanged snapshot of the source rules out.
         p.target = p.source;
         p.folder = d / "Pictures";
         return p;
     },
     Outcome::AlreadyThere},
    {"LinkedPictureIntoItsOwnFolder",
     [](const TempDir& d) {
         Paths p = Usual(d);
         symlink(p.source.c_str(), (d / "Pictures/linked.jpg").c_str());
         // Both paths name the link, not the file it leads to. The link has to survive as a link,
         // since the snapshot records its text and inode.
         p.source = p.target = d / "Pictures/linked.jpg";
         p.folder = d / "Pictures";
         return p;
     },
     Outcome::AlreadyThere},
    {"DifferentFileThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         WriteFile(p.target, "someone else's picture");
         return p;
     },
     Outcome::Failed, "a different file with this name already exists"},
    {"SameSizeDifferentBytesThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         std::string other = kPicture;
         // Flips one bit in the very last byte, so size and all earlier bytes agree. A comparison
         // that stops at the size or at the first blocks would wrongly answer AlreadyThere.
         other[other.size() - 1] ^= 1;
         WriteFile(p.target, other);
         return p;
     },
     Outcome::Failed, "a different file with this name already exists"},
    {"FolderThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         std::filesystem::create_directory(p.target);
         return p;
     },
     Outcome::Failed, "a folder with this name already exists"},
    {"LinkToTheSameBytesThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         WriteFile(d / "elsewhere.jpg", kPicture);
         symlink((d / "elsewhere.jpg").c_str(), p.target.c_str());
         // Equal bytes behind a link still count as a failure, and the file it leads to must not
         // be touched either.
         p.watched = {d / "elsewhere.jpg"};
         return p;
     },
     Outcome::Failed, "a link with this name already exists"},
    {"DanglingLinkThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         symlink((d / "nowhere.jpg").c_str(), p.target.c_str());
         // Watched although it does not exist: an open that creates through the dangling link
         // would make the file here, and the snapshot would no longer say missing.
         p.watched = {d / "nowhere.jpg"};
         return p;
     },
     Outcome::Failed, "a link with this name already exists"},
    {"FifoThere",
     [](const TempDir& d) {
         Paths p = Usual(d);
         mkfifo(p.target.c_str(), 0600);
         return p;
     },
     Outcome::Failed, "something else with this name already exists"},
    {"MissingFolder",
     [](const TempDir& d) {
         Paths p = Usual(d);
         p.target = d / "Gone/beach.jpg";
         // The listed folder is the absent one, so the listing before and after also shows that
         // the copy did not create it.
         p.folder = d / "Gone";
         return p;
     },
     Outcome::Failed, "no such folder"},
    {"FileWhereTheFolderShouldBe",
     [](const TempDir& d) {
         Paths p = Usual(d);
         WriteFile(d / "Keep/Best", "a file");
         // The target runs through a regular file. The listing stays on Keep, and Keep/Best is
         // watched so that the file in the way is neither replaced nor altered.
         p.target = d / "Keep/Best/beach.jpg";
         p.watched = {d / "Keep/Best"};
         return p;
     },
     Outcome::Failed, "not a folder"},
    {"NoFileName",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // With the trailing slash the target is the folder Keep itself, so its snapshot covers
         // the folder's own inode and ctime; an entry created and removed again inside it would
         // show there.
         p.target = d / "Keep/";
         return p;
     },
     Outcome::Failed, "no file name is given"},
    {"NoFolder",
     [](const TempDir& d) {
         Paths p = Usual(d);
         // A bare name would land in the working directory, outside the temporary folder, so that
         // spot is what has to stay unchanged.
         p.target = "beach.jpg";
         p.watched = {"beach.jpg"};
         return p;
     },
     Outcome::Failed, "no folder is given"},
    {"PictureVanished",
     [](const TempDir& d) {
         Paths p = Usual(d);
         unlink(p.source.c_str());
         return p;
     },
     Outcome::Failed, "the picture no longer exists"},
    {"PictureIsADanglingLink",
     [](const TempDir& d) {
         Paths p = Usual(d);
         unlink(p.source.c_str());
         // The name still stands in the folder but leads nowhere. The expected cause is the same
         // as for a picture that was removed, because there is nothing to read in either case.
         symlink((d / "nowhere.jpg").c_str(), p.source.c_str());
         return p;
     },
     Outcome::Failed, "the picture no longer exists"},
    {"PictureIsAFifo",
     [](const TempDir& d) {
         Paths p = Usual(d);
         unlink(p.source.c_str());
         mkfifo(p.source.c_str(), 0600); // no writer: a blocking open would never return
         return p;
     },
     Outcome::Failed, "the picture is not a regular file"},
    {"PictureIsAFolder",
     [](const TempDir& d) {
         Paths p = Usual(d);
         unlink(p.source.c_str());
         std::filesystem::create_directory(p.source);
         return p;
     },
     Outcome::Failed, "the picture is not a regular file"},
};

// Runs each entry of kOutcomeCases once, on the real system calls, in a folder of its own.
class CopyOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(CopyOutcomeTest, LeavesTheDiskAsExpected)
{
    const OutcomeCase& c = GetParam();
    TempDir dir;
    // The layout must be finished before the first snapshot below; otherwise the arranging itself
    // would look like a change made by the copy.
    const Paths p = c.arrange(dir);
    const std::string sourceBefore = Standing(p.source);
    const std::string targetBefore = Standing(p.target);
    const std::vector<std::string> namesBefore = Names(p.folder);
    std::vector<std::string> watchedBefore;
    for (const std::string& path : p.watched)
        watchedBefore.push_back(Standing(path));

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, c.outcome) << result.description;
    EXPECT_EQ(Standing(p.source), sourceBefore);
    // Compared for each outcome, failed or not: a successful copy has no business with these paths
    // either.
    for (size_t i = 0; i < p.watched.size(); ++i)
        EXPECT_EQ(Standing(p.watched[i]), watchedBefore[i]) << p.watched[i];
    if (c.outcome == Outcome::Copied) {
        EXPECT_EQ(ReadFile(p.target), ReadFile(p.source));
        std::vector<std::string> expected = namesBefore;
        // The one new name is added to the old listing and sorted in. Comparing the full listing
        // also catches a hidden file that was left behind, which a look at the target alone would
        // miss.
        expected.push_back(std::filesystem::path(p.target).filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(p.folder), expected);
        EXPECT_TRUE(result.description.empty());
    } else {
        // Nothing written: the same entry, untouched, and nothing beside it.
        EXPECT_EQ(Standing(p.target), targetBefore);
        EXPECT_EQ(Names(p.folder), namesBefore);
    }
    if (c.outcome == Outcome::Failed) {
        // Checked only for Failed, where cause is set; the other outcomes have a null pointer here
        // that must not be turned into a string.
        EXPECT_EQ(result.description, Failure(p.target, c.cause));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyOutcomeTest, testing::ValuesIn(kOutcomeCases),
                         [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(CopyFileTest, CopyWithoutAPictureFailsClearly)
{
    TempDir dir;
    // An empty source is answered before the target matters: the expected text names no path,
    // unlike the other failures.
    const CopyResult result = CopyFile("", dir / "beach.jpg");
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, "Cannot copy: no picture is shown");
    EXPECT_EQ(Names(dir.str()), std::vector<std::string>{});
}

TEST(CopyFileTest, CopyKeepsModificationTimeAndPermissionBitsWhateverTheUmask)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // 0604 is picked against the umask set below: a file created with these bits under umask 077
    // ends up as 0600, so the check passes only if the bits are set explicitly after creation.
    chmod(p.source.c_str(), 0604);
    // The first entry is the access time, the second the modification time; only the second is
    // checked. Its nanoseconds are not round, so a copy that kept whole seconds or microseconds
    // would fail.
    const struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
    utimensat(AT_FDCWD, p.source.c_str(), times, 0);
    const mode_t oldMask = umask(077);

    const CopyResult result = CopyFile(p.source, p.target);
    // The umask belongs to the whole process, so it is restored before the first assertion that
    // could leave the test early.
    umask(oldMask);

    ASSERT_EQ(result.outcome, Outcome::Copied) << result.description;
    struct stat st {};
    ASSERT_EQ(stat(p.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
}

// A file-size limit must end in a failure, not in the program's death.
TEST(CopyFileTest, CopyBeyondTheFileSizeLimitFailsInsteadOfKillingTheProgram)
{
    TempDir dir;
    Paths p = Usual(dir);
    WriteFile(p.source, RandomBytes(3 << 20, 3));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The limit and the signal setting belong to a process and a lowered hard limit may not be
    // raised again, so only the child takes them on. The pipe brings its description back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ is to end the process, and a handler or ignore setting
        // inherited from the test runner would hide whether the copy deals with the signal by
        // itself.
        signal(SIGXFSZ, SIG_DFL); // as in a fresh program
        // 1 MiB against a source of 3 MiB, so the limit is reached in the middle of the data. It
        // holds for regular files only and does not hinder the write to the pipe.
        const struct rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        const CopyResult result = CopyFile(p.source, p.target);
        (void)!write(pipeFds[1], result.description.data(), result.description.size());
        // _exit skips destructors and exit handlers. With an ordinary return the child would go on
        // as a second test run and its TempDir would delete the folder the parent still has to
        // inspect.
        _exit(result.outcome == Outcome::Failed ? 0 : 1);
    }
    // The parent's own writing end has to go first: read reports the end of the data only once no
    // writing end is open, and the loop below would wait forever.
    close(pipeFds[1]);
    std::string description;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        description.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the copy died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(description, Failure(p.target, "the file is too large"));
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Real filesystems that fail: a small full tmpfs and a read-only one

TEST(CopyFileTest, CopyToAFullDiskFailsAndGivesTheSpaceBack)
{
    Tmpfs disk("size=2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    TempDir dir;
    const std::string source = dir / "big.jpg";
    // 3 MiB into a filesystem of 2 MiB: the copy has to start writing and then run out of room
    // part of the way.
    WriteFile(source, RandomBytes(3 << 20, 4));
    const std::string target = disk.path() + "/big.jpg";

    const CopyResult result = CopyFile(source, target);

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, Failure(target, "disk full"));
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{});
    struct statvfs usage {};
    ASSERT_EQ(statvfs(disk.path().c_str(), &usage), 0);
    // An empty listing does not prove that the space is back, because a file without a name keeps
    // its blocks while a descriptor is open. Free blocks equal to total blocks rule that out too.
    EXPECT_EQ(usage.f_bfree, usage.f_blocks) << "the half-written copy still takes space";
}

TEST(CopyFileTest, CopyToAReadOnlyFilesystemFails)
{
    Tmpfs disk("size=2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    // Made read-only after mounting, and before the copy, so the failure comes from the
    // filesystem's state and not from permission bits, which root would pass.
    ASSERT_TRUE(disk.MakeReadOnly()) << std::strerror(errno);
    TempDir dir;
    const std::string source = dir / "beach.jpg";
    WriteFile(source, kPicture);
    const std::string target = disk.path() + "/beach.jpg";

    const CopyResult result = CopyFile(source, target);

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, Failure(target, "read-only filesystem"));
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Faults through the seam: every system call of the copy can be failed,
// delayed by "another program", or end the process.

std::string OpenatStep(const char* path, int flags)
{
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask has to match; a plain test for a
    // nonzero result would also take a folder listing for an unnamed file. For the same reason
    // this comes before the O_DIRECTORY test.
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return "openat unnamed";
    // One flag serves two purposes, so the name decides: a hidden part name is one step, any other
    // created name counts as the target itself.
    if (flags & O_CREAT)
        return IsPartName(path) ? "openat part" : "openat target";
    if (flags & O_DIRECTORY)
        return "openat listing";
    return "openat read";
}

std::string FsyncStep(int fd)
{
    struct stat st {};
    // Asks the descriptor what it is, since fsync gets no path. This lets a rule fail the flush of
    // the folder and leave that of the file alone. A failed fstat counts as a file.
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file";
}

std::string LinkatStep(int flags)
{
    // The three ways to give a file its name differ in flags alone: the open descriptor itself,
    // the descriptor's link under /proc that has to be followed, or an ordinary existing name.
    if (flags & AT_EMPTY_PATH)
        return "linkat descriptor";
    if (flags & AT_SYMLINK_FOLLOW)
        return "linkat proc";
    return "linkat name";
}

// These strings are the vocabulary of the rules below: a rule takes effect only if its step is
// spelled exactly as one of these functions returns it. The table is constexpr because it is
// passed as a template argument.
constexpr testsupport::seam::StepNames kCopyStepNames{
    [](const char*, int flags) { return std::string(flags & O_DIRECTORY ? "open folder" : "open picture"); },
    OpenatStep,
    FsyncStep,
    LinkatStep,
    [](unsigned flags) { return std::string(flags & RENAME_NOREPLACE ? "renameat2 noreplace" : "renameat2 plain"); },
};

const filecopy::SystemCalls kRecorded = testsupport::seam::Recorded<kCopyStepNames>();

// How the bytes reach the target name, forced by what the filesystem lacks.
struct Route {
    // Used as the test's name, like the names in the other case tables.
    const char* name;
    // Rules that stay in force for the whole copy, with 0 as the occurrence, so that a call the
    // filesystem lacks fails however often it is tried.
    std::vector<Rule> lacks;
    std::string placing; // the step that gives the bytes the target name
    // The last moment another program's file under the target name is seen,
    // when that is before placing: a plain rename looks just before.
    std::string lastLook = {};
    // Counts from 1 and matters only with a lastLook that is repeated during a copy, such as the
    // third fstatat of the plain rename route.
    int lastLookOccurrence = 1;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// Each route takes one more ability away than the last resort before it: unnamed file, rename that
// refuses to replace, hard link. EISDIR stands for kernels that do not know O_TMPFILE: they see
// just its O_DIRECTORY part and refuse to open a folder for writing. Tests compare placing with
// the recorded steps, so a route that quietly took another way fails.
const Route kRoutes[] = {
    {"UnnamedFile", {}, "linkat proc"},
    {"UnnamedFileByBlocks", {{"ficlone", 0, ENOTTY}, {"copy_file_range", 0, EXDEV}}, "linkat proc"},
    {"HiddenName", {{"openat unnamed", 0, EOPNOTSUPP}}, "renameat2 noreplace"},
    {"HiddenNameOnAnOldKernel", {{"openat unnamed", 0, EISDIR}}, "renameat2 noreplace"},
    {"HiddenNameWithoutNoReplace",
     {{"openat unnamed", 0, EOPNOTSUPP}, {"renameat2 noreplace", 0, EINVAL}},
     "linkat name"},
    // FUSE FAT and some network shares: a rename once the name is seen free.
    {"HiddenNameWithoutNoReplaceOrLinks",
     {{"openat unnamed", 0, EOPNOTSUPP}, {"renameat2 noreplace", 0, EINVAL}, {"linkat name", 0, EPERM}},
     "renameat2 plain", "fstatat", 3},
};

const std::string kPlainName = "beach.jpg";

// Puts the recording calls in place for each test and gives them this fixture's recorder. A test
// calls Use after arranging its files and before CopyFile; the steps taken can then be read from
// the recorder.
class SeamTest : public testing::Test {
protected:
    void SetUp() override
    {
        filecopy::ActiveSystemCalls() = kRecorded;
        // The recording calls are plain functions without a state of their own, so they reach the
        // recorder through this global pointer. It must be cleared before the fixture dies.
        gRecorder = &recorder;
    }
    void TearDown() override
    {
        filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
        gRecorder = nullptr;
    }
    // A fresh recording with these rules.
    void Use(std::vector<Rule> rules)
    {
        // Assigns into the same object, so the pointer set in SetUp stays valid. The steps
        // recorded so far are dropped, and counting starts anew for the next copy.
        recorder = Recorder{std::move(rules), {}, {}};
    }
    bool Took(const std::string& step) const
    {
        // Steps are recorded as a name with a number, such as "fsync folder #1". Searching for the
        // name followed by " #" at the very start finds any occurrence but not a longer step name
        // that begins the same way.
        return std::any_of(recorder.steps.begin(), recorder.steps.end(),
                           [&](const std::string& s) { return s.rfind(step + " #", 0) == 0; });
    }
    Recorder recorder;
};

class CopyRouteTest : public SeamTest, public testing::WithParamInterface<Route> {};

// Where another program's file has to appear to be the hardest to notice: at the placing step,
// unless the route's last check comes earlier.
std::string LastLook(const Route& route) { return route.lastLook.empty() ? route.placing : route.lastLook; }

// Which steps read the picture rather than write the copy: its first look,
// its open, its first fstat, and every block read.
bool ReadsThePicture(const std::string& step, int occurrence)
{
    // Decides which message a failed step must lead to: "Cannot read" with the source or "Cannot
    // copy to" with the target. Only the first fstatat and fstat concern the picture; later ones
    // look at the folder's side.
    return step == "open picture" || step == "pread" || ((step == "fstatat" || step == "fstat") && occurrence == 1);
}

TEST_P(CopyRouteTest, CopyWorksOnEveryRoute)
{
    TempDir dir;
    const Paths p = Usual(dir);
    WriteFile(p.source, RandomBytes((2 << 20) + 5, 5));
    chmod(p.source.c_str(), 0640);
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
    utimensat(AT_FDCWD, p.source.c_str(), times, 0);
    Use(GetParam().lacks);

    const CopyResult result = CopyFile(p.source, p.target);

    ASSERT_EQ(result.outcome, Outcome::Copied) << result.description;
    // Proves that the rules really forced this route; otherwise the checks below could pass on an
    // easier one.
    EXPECT_TRUE(Took(GetParam().placing));
    EXPECT_EQ(ReadFile(p.target), ReadFile(p.source));
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
    struct stat st {};
    ASSERT_EQ(stat(p.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
}

// Each call of a working copy fails in turn. Whatever fails, the copy is
// either complete or reported, and then nothing of ours is left in the folder.
TEST_P(CopyRouteTest, EveryFailingStepLeavesNothingUnderTheTargetName)
{
    // The steps are learned from a trial copy, not listed by hand, so a system call added to the
    // copy through the seam is covered without a change here.
    std::vector<std::string> steps;
    {
        TempDir dir;
        const Paths p = Usual(dir);
        Use(GetParam().lacks);
        ASSERT_EQ(CopyFile(p.source, p.target).outcome, Outcome::Copied);
        steps = recorder.steps;
    }
    // Guards the loop below against losing its hardest case: failing the folder's flush, after the
    // bytes already have the target name.
    ASSERT_TRUE(std::find(steps.begin(), steps.end(), "fsync folder #1") != steps.end());

    for (const std::string& failing : steps) {
        SCOPED_TRACE("failing " + failing);
        // Splits a recorded step into name and number: "fsync folder #1" has its mark at 12, which
        // gives "fsync folder" and, from 14 on, 1. Only that one occurrence fails.
        const size_t mark = failing.rfind(" #");
        Rule fault{failing.substr(0, mark), std::stoi(failing.substr(mark + 2)), EIO};
        std::vector<Rule> rules = GetParam().lacks;
        rules.insert(rules.begin(), fault);
        // Each round gets a new folder, so that what one failed or finished copy left cannot help
        // or hinder the next.
        TempDir dir;
        const Paths p = Usual(dir);
        Use(rules);

        const CopyResult result = CopyFile(p.source, p.target);

        EXPECT_EQ(ReadFile(p.source), kPicture);
        if (result.outcome == Outcome::Failed) {
            EXPECT_EQ(result.description, ReadsThePicture(fault.step, fault.occurrence)
                                              ? "Cannot read " + p.source + ": read or write error on the disk"
                                              : Failure(p.target, "read or write error on the disk"));
            // Holds for late steps too: when flushing the folder fails, the target name already
            // exists and has to be taken away again.
            EXPECT_EQ(Names(p.folder), std::vector<std::string>{});
        } else {
            // Some failures are survivable because another way exists, for instance a refused
            // clone, so success is accepted as long as the copy is complete.
            ASSERT_EQ(result.outcome, Outcome::Copied);
            EXPECT_EQ(ReadFile(p.target), kPicture);
            // The listing is sorted and a dot comes before a letter, so a hidden name can only be
            // the first of the two.
            std::vector<std::string> names = Names(p.folder);
            // A hidden name that could not be removed after the link is left for the next copy.
            if (fault.step == "unlinkat" && names.size() == 2 && IsPartName(names[0]))
                names.erase(names.begin());
            EXPECT_EQ(names, std::vector<std::string>{kPlainName});
        }
    }
}

// "Another program" takes the name between our look and our link.
TEST_P(CopyRouteTest, CopyNeverReplacesAFileCreatedDuringTheCopy)
{
    TempDir dir;
    const Paths p = Usual(dir);
    std::vector<Rule> rules = GetParam().lacks;
    // Error 0 with an action: the step is not failed, the action just runs first. At this moment
    // the copy has already found the name free, so only the placing step, or what follows the last
    // look, can still notice the file.
    rules.insert(rules.begin(), Rule{LastLook(GetParam()), GetParam().lastLookOccurrence, 0,
                                     [&] { WriteFile(p.target, "theirs"); }});
    Use(rules);

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.description, Failure(p.target, "a different file with this name already exists"));
    EXPECT_EQ(ReadFile(p.target), "theirs");
    // Only the other program's file remains, so the copy's own hidden name has been cleaned up as
    // well.
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

TEST_P(CopyRouteTest, CopyCountsTheSameBytesCreatedDuringTheCopyAsDone)
{
    TempDir dir;
    const Paths p = Usual(dir);
    std::vector<Rule> rules = GetParam().lacks;
    // The same moment as in the test above, but with the picture's own bytes: the copy has to
    // compare what it ran into before it decides between failure and AlreadyThere.
    rules.insert(rules.begin(), Rule{LastLook(GetParam()), GetParam().lastLookOccurrence, 0,
                                     [&] { WriteFile(p.target, kPicture); }});
    Use(rules);

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::AlreadyThere) << result.description;
    EXPECT_EQ(ReadFile(p.target), kPicture);
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

INSTANTIATE_TEST_SUITE_P(Routes, CopyRouteTest, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

// A kill mid-copy: no target. Where the filesystem has no unnamed files the
// one hidden file left is removed by the next copy into that folder.
class CopyKillTest : public SeamTest, public testing::WithParamInterface<Route> {};

TEST_P(CopyKillTest, KillMidCopyLeavesNoTarget)
{
    TempDir dir;
    const Paths p = Usual(dir);
    std::vector<Rule> rules = GetParam().lacks;
    // Rules are added for both ways of moving bytes, since a route without copy_file_range gets to
    // pwrite instead. Whichever comes first ends the child before any data is in place.
    rules.push_back({"copy_file_range", 1, 0, [] { raise(SIGKILL); }});
    rules.push_back({"pwrite", 1, 0, [] { raise(SIGKILL); }});
    Use(rules);
    // The child gets its own copy of the recorder and the rules, so its death leaves the parent's
    // state as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CopyFile(p.source, p.target);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Makes sure the kill happened; a child that finished its copy would exit normally and make
    // the checks on leftovers meaningless.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::vector<std::string> left = Names(p.folder);
    // An unnamed file vanishes with its last descriptor, so nothing may be left on the routes that
    // place it through /proc. On the others exactly one hidden name stays.
    const bool hidden = GetParam().placing != "linkat proc";
    if (hidden) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(IsPartName(left[0])) << left[0];
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }

    // Sets the rules again without the two kills, keeping what the filesystem lacks, so the second
    // copy takes the same route and meets the leftover.
    Use(GetParam().lacks);
    const CopyResult result = CopyFile(p.source, p.target);
    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

// The entry left out, HiddenNameOnAnOldKernel, differs from the one before it only in the error
// number with which the unnamed file is refused.
const Route kKillRoutes[] = {kRoutes[0], kRoutes[1], kRoutes[2], kRoutes[4], kRoutes[5]};
INSTANTIATE_TEST_SUITE_P(Routes, CopyKillTest, testing::ValuesIn(kKillRoutes),
                         [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

// Single situations on the recording calls, each with rules of its own and not with the route
// table.
class CopySeamTest : public SeamTest {};

TEST_F(CopySeamTest, CopyRemovesOnlyStaleHiddenFilesOfOurs)
{
    TempDir dir;
    const Paths p = Usual(dir);
    const auto make = [&](const std::string& name) {
        WriteFile(p.folder + "/" + name, "left over");
        return p.folder + "/" + name;
    };
    make(".sorvane-Stale0000001.part");
    const int held = open(make(".sorvane-InUse0000001.part").c_str(), O_RDONLY);
    // flock locks belong to the open file description, not to the process, so this one also stands
    // in the way of the copy made below in the same process. It must be held until that copy has
    // returned.
    ASSERT_EQ(flock(held, LOCK_EX), 0); // a copy still running
    chown(make(".sorvane-Others000001.part").c_str(), 4242, 4242);
    // The names from here on each miss the pattern in one respect: random part too short, suffix
    // too long, leading dot missing. The third is as long as a real part name, 26 characters, so
    // length alone does not tell it apart.
    make(".sorvane-short.part");
    make(".sorvane-Stale0000001.partial");
    make("sorvane-Stale00000001.part");
    // Both names fit the pattern, but a folder and a link are not leftovers of a copy and have to
    // stay.
    std::filesystem::create_directory(p.folder + "/.sorvane-Folder000001.part");
    symlink("nowhere", (p.folder + "/.sorvane-Link00000001.part").c_str());
    std::vector<std::string> expected = Names(p.folder);
    expected.erase(std::find(expected.begin(), expected.end(), ".sorvane-Stale0000001.part"));
    expected.push_back(kPlainName);
    std::sort(expected.begin(), expected.end());
    // Without unnamed files the copy has to use a hidden name, which is the way on which leftovers
    // arise and are cleared.
    Use({{"openat unnamed", 0, EOPNOTSUPP}});

    const CopyResult result = CopyFile(p.source, p.target);
    close(held);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_EQ(Names(p.folder), expected);
}

// Another copy may take our fresh hidden file for a leftover in the moment
// before we lock it: we must notice and start over, not write into nothing.
TEST_F(CopySeamTest, CopyStartsOverWhenItsHiddenFileIsTakenForALeftover)
{
    TempDir dir;
    const Paths p = Usual(dir);
    const std::string folder = p.folder;
    // The rule applies to the first flock only. The retry can therefore lock its new hidden file
    // undisturbed; with 0 it would lose that one as well.
    Use({{"openat unnamed", 0, EOPNOTSUPP}, {"flock", 1, 0, [folder] {
             for (const std::string& name : Names(folder))
                 if (IsPartName(name))
                     unlink((folder + "/" + name).c_str());
         }}});

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_EQ(ReadFile(p.target), kPicture);
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

TEST_F(CopySeamTest, CopyLinksTheDescriptorItselfWhereProcIsMissing)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // ENOENT is what linking through /proc gives when /proc is not mounted. The unnamed file is
    // already written by then and only needs another way to its name.
    Use({{"linkat proc", 0, ENOENT}});

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_TRUE(Took("linkat descriptor"));
    EXPECT_EQ(ReadFile(p.target), kPicture);
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

TEST_F(CopySeamTest, CopyFallsBackToAHiddenNameWhereTheUnnamedFileCannotBeLinked)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // With both ways to link it gone, the unnamed file cannot be given a name at all, and the copy
    // has to go through a hidden name and a rename instead.
    Use({{"linkat proc", 0, ENOENT}, {"linkat descriptor", 0, ENOENT}});

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_TRUE(Took("renameat2 noreplace"));
    EXPECT_EQ(ReadFile(p.target), kPicture);
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{kPlainName});
}

// A FAT card refuses permission bits and some times: no reason to fail.
TEST_F(CopySeamTest, RefusedPermissionBitsAndTimesAreNoFailure)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // Both calls are refused each time, not just once, so a repeated attempt does not help and the
    // copy has to carry on without them.
    Use({{"fchmod", 0, EPERM}, {"futimens", 0, EPERM}});

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_EQ(ReadFile(p.target), kPicture);
}

TEST_F(CopySeamTest, CopyDescribesAnUnusualErrorInTheSystemsWords)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // ESTALE must not be mistaken for a filesystem without unnamed files, which would start the
    // hidden name route. The expected text is the system's message with its first letter in lower
    // case.
    Use({{"openat unnamed", 0, ESTALE}});

    const CopyResult result = CopyFile(p.source, p.target);

    EXPECT_EQ(result.description, Failure(p.target, "stale file handle"));
}

// ---------------------------------------------------------------------------
// exFAT over FUSE: no unnamed files, no rename that refuses to replace, no
// hard links. The bytes still go to a hidden name first, and only once.

size_t gBytesWritten = 0;
// Set by the test before copying. These are globals because the replacement calls are lambdas that
// capture nothing.
std::string gWatched;       // the target name
bool gWatchedStood = false; // something stood under it while bytes were written: what a kill would leave

void Written(ssize_t done)
{
    // A failed call returns -1, which as a size_t would be an enormous number, so only positive
    // results are added.
    gBytesWritten += done > 0 ? size_t(done) : 0;
    struct stat st {};
    // Once true it stays true: a name that stood there during a single write counts, even if it is
    // gone by the end.
    gWatchedStood |= lstat(gWatched.c_str(), &st) == 0;
}

// The real calls, counting every byte written to the copy.
filecopy::SystemCalls CountingCalls()
{
    // Starts from the full real table and replaces just the two calls that carry data, so the rest
    // of the copy behaves as usual.
    filecopy::SystemCalls calls = Real();
    calls.copy_file_range = [](int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned f) -> ssize_t {
        const ssize_t done = Real().copy_file_range(in, inOff, out, outOff, n, f);
        Written(done);
        return done;
    };
    calls.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
        const ssize_t done = Real().pwrite(fd, b, n, o);
        Written(done);
        return done;
    };
    return calls;
}

// Each test copies from an ordinary temporary folder onto a mounted exFAT disk. Where the mount
// does not succeed the tests are skipped, not failed. TearDown restores the real calls for tests
// that replaced them.
class CopyOnExfatTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.error();
        }
        source = dir / "beach.jpg";
        WriteFile(source, RandomBytes((3 << 20) + 99, 7));
        target = disk.path() + "/beach.jpg";
    }
    void TearDown() override { filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls(); }

    testsupport::ExfatMount disk;
    TempDir dir;
    std::string source, target;
};

TEST_F(CopyOnExfatTest, CopyWritesTheBytesOnceAndLeavesOnlyThePicture)
{
    gBytesWritten = 0;
    gWatched = target;
    gWatchedStood = false;
    filecopy::ActiveSystemCalls() = CountingCalls();

    const CopyResult result = CopyFile(source, target);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_TRUE(ReadFile(target) == ReadFile(source));
    // Equal to the size, 3145827 bytes: a copy that wrote a hidden file and then wrote the data
    // again under the final name would count twice that.
    EXPECT_EQ(gBytesWritten, ReadFile(source).size());
    EXPECT_FALSE(gWatchedStood) << "a partial file stood under the name while the bytes were written";
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{"beach.jpg"});
}

TEST_F(CopyOnExfatTest, CopyNeverReplacesWhatStandsThere)
{
    WriteFile(target, "someone else's picture");

    const CopyResult result = CopyFile(source, target);

    EXPECT_EQ(result.description, Failure(target, "a different file with this name already exists"));
    EXPECT_EQ(ReadFile(target), "someone else's picture");
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{"beach.jpg"});
}

TEST_F(CopyOnExfatTest, KillMidCopyLeavesNothingUnderTheNameAndTheNextCopyTidiesUp)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        filecopy::SystemCalls calls = Real();
        calls.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
            // The block at offset 0 passes, the next one kills. That leaves a hidden file with
            // real data in it and needs a source longer than one block, which 3 MiB is there for.
            if (o > 0)
                raise(SIGKILL); // a block is written, the rest is not
            return Real().pwrite(fd, b, n, o);
        };
        calls.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
            // Turns the faster way off, so the bytes go through pwrite above, where the kill
            // waits.
            errno = EXDEV;
            return -1;
        };
        // Changes the child's memory only. The parent still has the real calls when it makes the
        // second copy.
        filecopy::ActiveSystemCalls() = calls;
        CopyFile(source, target);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::vector<std::string> left = Names(disk.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(IsPartName(left[0])) << left[0];

    // The same source and target again: the leftover must neither block this copy nor survive it.
    const CopyResult result = CopyFile(source, target);
    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_TRUE(ReadFile(target) == ReadFile(source));
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{"beach.jpg"});
}

// ---------------------------------------------------------------------------
// The picture that was shown, and no other, is copied.

TEST(CopyShownFileTest, CopyOfTheUnchangedShownFileWorks)
{
    TempDir dir;
    const Paths p = Usual(dir);
    // The dereference relies on the picture being there, which Usual has seen to. The identity is
    // taken before the copy, as a viewer would when it shows the file.
    const files::FileIdentity shown = *files::IdentityOf(p.source);

    const CopyResult result = CopyFile(p.source, p.target, &shown);

    EXPECT_EQ(result.outcome, Outcome::Copied) << result.description;
    EXPECT_EQ(ReadFile(p.target), kPicture);
}

struct ChangeCase {
    const char* name;
    void (*change)(const std::string& path);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    {"AnotherFileUnderTheName",
     [](const std::string& path) {
         // 3016 bytes is the size of kPicture, 16 for the header and 3000 random ones, so the size
         // does not give the exchange away. The rename brings in another inode under the old name.
         WriteFile(path + ".new", RandomBytes(3016, 9));
         rename((path + ".new").c_str(), path.c_str());
     }},
    {"RewrittenInPlaceWithTheSameSize",
     [](const std::string& path) {
         std::string bytes = ReadFile(path);
         bytes[100] ^= 1;
         const struct stat before = [&] { struct stat st {}; stat(path.c_str(), &st); return st; }();
         WriteFile(path, bytes);
         // Access and modification time are put back and the size is unchanged, but ctime cannot
         // be set: the rewrite and utimensat itself both move it.
         const struct timespec times[2] = {before.st_atim, before.st_mtim}; // the time put back
         utimensat(AT_FDCWD, path.c_str(), times, 0);
     }},
    {"Grown", [](const std::string& path) { WriteFile(path, ReadFile(path) + "more"); }},
};

// Takes the identity first and then applies one change of the table, so the copy is asked for a
// picture that no longer exists in that form.
class CopyChangedFileTest : public testing::TestWithParam<ChangeCase> {};

TEST_P(CopyChangedFileTest, CopyRefusesAPictureChangedSinceItWasShown)
{
    TempDir dir;
    const Paths p = Usual(dir);
    const files::FileIdentity shown = *files::IdentityOf(p.source);
    GetParam().change(p.source);

    const CopyResult result = CopyFile(p.source, p.target, &shown);

    EXPECT_EQ(result.outcome, Outcome::Changed);
    // Changed is an outcome apart from Failed, and callers that ask only ok() must still see that
    // nothing was copied.
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.description, "beach.jpg changed since it was shown");
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Changes, CopyChangedFileTest, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The ways the bytes travel. Each must give the same bytes, also when a
// faster way gives up half-way.

int gCalls = 0;

// One way for the bytes to travel. install edits the active table in place, so whatever it leaves
// alone remains the real call.
struct DataPath {
    const char* name;
    void (*install)(filecopy::SystemCalls& calls);
};

void PrintTo(const DataPath& d, std::ostream* os) { *os << d.name; }

const DataPath kDataPaths[] = {
    {"CopyRange", [](filecopy::SystemCalls&) {}},
    {"Blocks",
     [](filecopy::SystemCalls& calls) {
         calls.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
             errno = EXDEV;
             return -1;
         };
     }},
    {"CopyRangeGivingUpHalfWay",
     [](filecopy::SystemCalls& calls) {
         // Three calls move at most 100001 bytes each, then the fourth is refused. With up to
         // 300003 bytes done, the next way has to go on from that offset; starting at 0 with
         // advanced offsets, or skipping a piece, would spoil the bytes.
         calls.copy_file_range = [](int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned f) -> ssize_t {
             if (++gCalls > 3) {
                 errno = EOPNOTSUPP;
                 return -1;
             }
             return Real().copy_file_range(in, inOff, out, outOff, std::min<size_t>(n, 100001), f);
         };
     }},
    {"CopyRangeAnsweringNothing",
     [](filecopy::SystemCalls& calls) {
         // 0 normally means the end of the source. Taken at its word it would yield an empty copy
         // that claims success, so the bytes must still arrive by another way.
         calls.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t { return 0; };
     }},
    {"ShortAndInterruptedBlocks",
     [](filecopy::SystemCalls& calls) {
         calls.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
             errno = ENOSYS;
             return -1;
         };
         // Calls 5, 10, 15 and so on are interrupted and have to be repeated at the same offset.
         // The others return at most 300007 bytes, which is not the end of the file.
         calls.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
             if (++gCalls % 5 == 0) {
                 errno = EINTR;
                 return -1;
             }
             return Real().pread(fd, b, std::min<size_t>(n, 300007), o);
         };
         calls.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
             // Writes at most 4097 bytes a call, so a block of 300007 bytes takes 74 writes, each
             // going on where the last one stopped.
             return Real().pwrite(fd, b, std::min<size_t>(n, 4097), o);
         };
     }},
};

// Uses no recorder, only the altered table, which TearDown replaces so that the next case starts
// from the real calls.
class CopyDataPathTest : public testing::TestWithParam<DataPath> {
protected:
    void TearDown() override { filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls(); }
};

TEST_P(CopyDataPathTest, CopyIsByteIdentical)
{
    TempDir dir;
    const Paths p = Usual(dir);
    WriteFile(p.source, RandomBytes((3 << 20) + 777, 6));
    // The counter is shared by the table's entries. Left over from an earlier case it would shift
    // where the calls give up or are interrupted.
    gCalls = 0;
    GetParam().install(filecopy::ActiveSystemCalls());

    const CopyResult result = CopyFile(p.source, p.target);

    ASSERT_EQ(result.outcome, Outcome::Copied) << result.description;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two files of 3 MiB.
    EXPECT_TRUE(ReadFile(p.target) == ReadFile(p.source));
}

INSTANTIATE_TEST_SUITE_P(Ways, CopyDataPathTest, testing::ValuesIn(kDataPaths),
                         [](const testing::TestParamInfo<DataPath>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The same faults injected by strace into the calls the kernel really sees.

struct KernelFault {
    const char* name;
    // Passed on as options; {source} is filled in at run time because the temporary path is not
    // known here.
    const char* strace; // trace and inject options; {source} stands for the picture's path
    const char* cause;  // nullptr: the copy is killed
    bool reading = false; // the picture cannot be read, rather than the copy written
};

void PrintTo(const KernelFault& k, std::ostream* os) { *os << k.name; }

// The first fsync is that of the file and the second that of the folder, hence when=2. For the
// read error both copy_file_range and pread64 fail, so falling back to blocks does not help, and
// -P narrows the faults to calls on the picture. pread64 is the kernel's name for pread.
const KernelFault kKernelFaults[] = {
    {"FlushError", "-e trace=fsync -e inject=fsync:error=EIO", "read or write error on the disk"},
    {"FolderFlushError", "-e trace=fsync -e inject=fsync:error=EIO:when=2", "read or write error on the disk"},
    {"LinkError", "-e trace=linkat -e inject=linkat:error=ENOSPC", "disk full"},
    {"KillMidCopy", "-e trace=copy_file_range -e inject=copy_file_range:signal=SIGKILL", nullptr},
    {"PictureReadError",
     "-P {source} -e trace=copy_file_range,pread64 -e inject=copy_file_range:error=EIO -e inject=pread64:error=EIO",
     "read or write error on the disk", true},
};

// Plays two parts: started normally it is the checking side, started with the two environment
// variables it is the copy under strace.
class CopyKernelFaultTest : public testing::TestWithParam<KernelFault> {};

TEST_P(CopyKernelFaultTest, KernelFaultLeavesNothingUnderTheTargetName)
{
    // Under strace this same test is the copy the faults are injected into.
    if (const char* source = getenv("SORVANE_COPY_SOURCE")) {
        const CopyResult result = CopyFile(source, getenv("SORVANE_COPY_TARGET"));
        // The leading newline puts the description on a line of its own, whatever the test runner
        // printed before it, so that the marker below can be found.
        std::printf("\ndescription=%s\n", result.description.c_str());
        return;
    }
    if (!StraceCanTrace()) {
        GTEST_SKIP() << "strace is missing or may not trace here";
    }
    TempDir dir;
    const Paths p = Usual(dir);
    std::string options = GetParam().strace;
    // 8 is the length of "{source}". Options without the placeholder are passed on as they are.
    if (const size_t at = options.find("{source}"); at != std::string::npos)
        options.replace(at, 8, "'" + p.source + "'");
    // Lies beside Keep and not in it, since the final check wants Keep to be empty.
    std::filesystem::create_directory(dir / "tmp");

    const std::string output = RerunUnderStrace(
        dir / "tmp", {{"SORVANE_COPY_SOURCE", p.source}, {"SORVANE_COPY_TARGET", p.target}}, options);

    const std::string marker = "\ndescription=";
    const size_t at = output.find(marker);
    if (GetParam().cause) {
        ASSERT_NE(at, std::string::npos) << output;
        // The search for the line's end starts at at + 1, past the newline that opens the marker.
        // With at = 100 and the text "disk full", the description starts at 113 and the newline
        // stands at 122, so 122 - 100 - 13 = 9 characters are taken.
        const std::string description = output.substr(at + marker.size(), output.find('\n', at + 1) - at - marker.size());
        EXPECT_EQ(description, GetParam().reading ? "Cannot read " + p.source + ": " + GetParam().cause
                                                  : Failure(p.target, GetParam().cause));
    } else {
        // A killed copy never gets to its printf, so a description in the output would mean that
        // the signal did not strike.
        EXPECT_EQ(at, std::string::npos) << "the copy was not killed";
    }
    // Required for the kill and for the failed folder flush as well, although in the latter the
    // target name had already been given.
    EXPECT_EQ(Names(p.folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyKernelFaultTest, testing::ValuesIn(kKernelFaults),
                         [](const testing::TestParamInfo<KernelFault>& info) { return info.param.name; });

} // namespace
