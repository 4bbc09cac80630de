/*
 * Checks the settings store behind GetSetting and SaveSetting, which keeps values in an INI file
 * that QSettings can read too. The SettingsTest fixture points XDG_CONFIG_HOME at a temporary
 * folder and drops the store's cache before and after each test, and dropping it in mid-test plays
 * the part of a later run. Most tests save, or write the file by hand, and then compare its exact
 * bytes, because comments, other sections and other writers' keys must survive. The later groups
 * cover damaged files, stores that cannot be written, leftover locks and temporary files, and
 * reads that fail. For the last, the test program runs itself again under strace.
 */
#include "files/Settings.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <QSettings>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

const std::string kApp = "Ostrelle";
const std::string kSection = "pathData";

// The default "<default>" is a text no test saves, so a missing key can be told from a key saved
// as empty.
std::string Get(const std::string& key, const std::string& def = "<default>")
{
    return files::GetSetting(kApp, kSection, key, def);
}

files::SaveResult Save(const std::string& key, const std::string& value)
{
    return files::SaveSetting(kApp, kSection, key, value);
}

// What QSettings, which the file format follows, reads for a key.
std::optional<std::string> QtRead(const std::string& file, const std::string& key)
{
    QSettings qt(QString::fromStdString(file), QSettings::IniFormat);
    const QVariant v = qt.value(QString::fromStdString(key));
    if (!v.isValid())
        return std::nullopt;
    // QSettings reads an unquoted comma as a list separator, and a list of several items turns
    // into an empty string here. A saved "one, two,three" therefore comes back whole only if the
    // store quoted it.
    return v.toString().toStdString();
}

// Points XDG_CONFIG_HOME at a fresh folder for each test, as a fresh process would see it.
class SettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied because the pointer from getenv may no longer be good after setenv.
        // An unset optional means the variable did not exist, which TearDown restores by unsetting
        // it, not by setting it to "".
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            savedXdg = old;
        setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
        // The reset comes after the variable is changed, so nothing remembered from an earlier
        // test's folder answers for this one.
        files::ResetSettingsCache();
    }
    void TearDown() override
    {
        if (savedXdg)
            setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        files::ResetSettingsCache();
    }

    std::string File() const { return config / "Ostrelle/Ostrelle.conf"; }
    // A Get after this has to come from the disk, which shows that a value was stored and not
    // merely remembered.
    void NewProcess() { files::ResetSettingsCache(); }

    TempDir config;
    std::optional<std::string> savedXdg;
};

} // namespace

// ---- where and how it is stored -----------------------------------------------

TEST_F(SettingsTest, FileLivesUnderXdgConfigHomeOrDotConfig)
{
    EXPECT_EQ(files::SettingsFilePath(kApp), File());

    const char* home = std::getenv("HOME");
    // A copy, since the setenv below may overwrite what home points to. The checks that follow are
    // EXPECT and not ASSERT, so that the lines putting HOME back run even when one fails.
    // XDG_CONFIG_HOME is left to TearDown.
    const std::string savedHome = home ? home : "";
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(files::SettingsFilePath(kApp), "/home/someone/.config/Ostrelle/Ostrelle.conf");
    setenv("XDG_CONFIG_HOME", "relative/path", 1); // not absolute: ignored
    EXPECT_EQ(files::SettingsFilePath(kApp), "/home/someone/.config/Ostrelle/Ostrelle.conf");
    // A trailing slash in the variable must not end up doubled in the path.
    setenv("XDG_CONFIG_HOME", (config.str() + "/").c_str(), 1);
    EXPECT_EQ(files::SettingsFilePath(kApp), File());
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(SettingsTest, WritesOneIniSectionWithKeysAsGiven)
{
    ASSERT_TRUE(Save("Text1", "/home/me/Pictures").ok);
    ASSERT_TRUE(Save("TextMove-0", "/home/me/Sorted").ok);
    ASSERT_TRUE(Save("TextMoveName-4", "Keep").ok);
    // The second save of Text1 replaces its line where it stands: the key stays first and appears
    // once.
    ASSERT_TRUE(Save("Text1", "/home/me/Other").ok);
    EXPECT_EQ(ReadFile(File()),
              "[pathData]\nText1=/home/me/Other\nTextMove-0=/home/me/Sorted\nTextMoveName-4=Keep\n");
}

TEST_F(SettingsTest, MissingKeyReadsAsDefaultButEmptyIsAValue)
{
    EXPECT_EQ(Get("Text1", "fallback"), "fallback"); // no file at all
    ASSERT_TRUE(Save("Text2", "").ok);
    NewProcess();
    EXPECT_EQ(Get("Text1", "fallback"), "fallback");
    // "" differs from "fallback", so an empty stored value must win over the default. The two
    // lines below ask for the same key in another section and another program, where it does not
    // exist.
    EXPECT_EQ(Get("Text2", "fallback"), "");
    EXPECT_EQ(files::GetSetting(kApp, "otherSection", "Text2", "fallback"), "fallback");
    EXPECT_EQ(files::GetSetting("OtherApp", kSection, "Text2", "fallback"), "fallback");
}

// ---- values survive ----------------------------------------------------------

struct ValueCase {
    std::string label;
    std::string value;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.label;
}

class SettingsValueTest : public SettingsTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValueTest, ReadsBackUnchangedInALaterRun)
{
    const std::string& value = GetParam().value;
    const auto saved = Save("Text1", value);
    ASSERT_TRUE(saved.ok) << saved.description;
    // This save rewrites a file that already holds the value under test. If a line break or a
    // closing backslash were stored raw, it would spill into this key or be lost in the rewrite.
    ASSERT_TRUE(Save("Text2", "neighbour").ok);
    NewProcess();
    EXPECT_EQ(Get("Text1"), value);
    EXPECT_EQ(Get("Text2"), "neighbour");
    EXPECT_EQ(QtRead(File(), "pathData/Text1"), value);
    EXPECT_EQ(QtRead(File(), "pathData/Text2"), "neighbour");
}

TEST_P(SettingsValueTest, ReadsWhatQSettingsWrote)
{
    const std::string& value = GetParam().value;
    {
        QSettings qt(QString::fromStdString(File()), QSettings::IniFormat);
        qt.setValue("pathData/Text1", QString::fromStdString(value));
        qt.setValue("pathData/Text2", "neighbour");
        qt.sync();
        // The status is checked after sync, so a failed write by QSettings is reported here and
        // not as a wrong value further down. The closing brace ends the QSettings object before
        // the store reads the file.
        ASSERT_EQ(qt.status(), QSettings::NoError);
    }
    EXPECT_EQ(Get("Text1"), value);
    EXPECT_EQ(Get("Text2"), "neighbour");
}

// Several values collide with the file's own syntax: ';' starts a comment, ',' splits a list, '@'
// starts a typed value, and a closing backslash would escape what follows it. In
// ControlThenHexDigit the byte 01 is followed by "1f"; written as \x1 and then a plain 1, it would
// read back as \x11. The labels become test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Values, SettingsValueTest, testing::Values(
    ValueCase{"Empty", ""},
    ValueCase{"Plain", "/home/me/Pictures"},
    ValueCase{"LeadingAndTrailingBlanks", "  two blanks each side  "},
    ValueCase{"OnlyBlanks", "   "},
    ValueCase{"TabsAtTheEnds", "\tx\t"},
    ValueCase{"EqualsSign", "a=b"},
    ValueCase{"Semicolon", "a;b ; c"},
    ValueCase{"Comma", "one, two,three"},
    ValueCase{"Quotes", "say \"cheese\" 'now'"},
    ValueCase{"LoneQuote", "\""},
    ValueCase{"Backslashes", "C:\\Pictures\\2020\\"},
    ValueCase{"Slashes", "//server/share/"},
    ValueCase{"NonAscii", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
    ValueCase{"LineBreaks", "first\nsecond\r\nthird"},
    ValueCase{"ControlThenHexDigit", "\x01" "1f\x1b" "A"},
    ValueCase{"LooksLikeATypedValue", "@Invalid()"},
    ValueCase{"StartsWithAt", "@@home"},
    ValueCase{"LooksLikeAHeader", "[pathData]"},
    ValueCase{"LooksLikeAComment", "; not a comment"},
    ValueCase{"HashSign", "#1"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.label; });

TEST_F(SettingsTest, KeepsBytesThatAreNotUtf8)
{
    // A folder path from an old camera card; QString could not carry it.
    ASSERT_TRUE(Save("TextMove-0", "/media/card/\xE9t\xE9").ok);
    NewProcess();
    EXPECT_EQ(Get("TextMove-0"), "/media/card/\xE9t\xE9");
}

// ---- other writers -------------------------------------------------------------

TEST_F(SettingsTest, ChangesOnlyItsOwnKeyInAFileOthersWrote)
{
    // This fills the cache with Text1=mine. The next save must start from the file as it is then,
    // or "mine" would overwrite "them".
    ASSERT_TRUE(Save("Text1", "mine").ok);
    // Another copy of the program, or a person with an editor, rewrites the file.
    WriteFile(File(), "; kept comment\n[pathData]\nText1=them\nText2=theirs ; note\n\n[Other]\nx=1\n");
    // A new key goes below the last key of its section, ahead of the blank line and [Other].
    ASSERT_TRUE(Save("TextMove-0", "moved").ok);
    EXPECT_EQ(ReadFile(File()),
              "; kept comment\n[pathData]\nText1=them\nText2=theirs ; note\nTextMove-0=moved\n\n[Other]\nx=1\n");
    // A same-sized edit right after a save: what a size-and-timestamp cache misses.
    std::string now = ReadFile(File());
    now.replace(now.find("them"), 4, "THEM");
    WriteFile(File(), now);
    // Replacing a value changes only the value: the "; note" behind it stays. THEM must survive
    // although the file's size is the same as after the last save.
    ASSERT_TRUE(Save("Text2", "changed").ok);
    EXPECT_EQ(ReadFile(File()),
              "; kept comment\n[pathData]\nText1=THEM\nText2=changed ; note\nTextMove-0=moved\n\n[Other]\nx=1\n");
}

TEST_F(SettingsTest, RepeatedKeyReadsAsTheLastAndIsWrittenOnce)
{
    fs::create_directories(config / "Ostrelle");
    WriteFile(File(), "[pathData]\nText1=first\nText2=x\n[pathData]\nText1=second\n");
    EXPECT_EQ(Get("Text1"), "second"); // as QSettings reads it
    // The new value goes into the first line with the key and the later one is removed. If the
    // later line stayed, it would win on the next read and bring "second" back. The header it
    // stood under is kept, now empty.
    ASSERT_TRUE(Save("Text1", "new").ok);
    EXPECT_EQ(ReadFile(File()), "[pathData]\nText1=new\nText2=x\n[pathData]\n");
}

TEST_F(SettingsTest, TwoProcessesWritingAtOnceLoseNoKey)
{
    constexpr int kEach = 25;
    ASSERT_TRUE(Save("Start", "x").ok);
    // Both processes start with the same cached state. Each save has to read the file again while
    // holding off the other process; writing out its own remembered copy would drop keys the other
    // had just added.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool allOk = true;
        for (int i = 0; i < kEach; ++i)
            allOk &= Save("TextMove-" + std::to_string(i), "child").ok;
        // _exit ends the child at once. With a normal return it would go on to run TearDown and
        // the remaining tests as a second copy of the test program.
        _exit(allOk ? 0 : 1);
    }
    for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(Save("TextMoveName-" + std::to_string(i), "parent").ok);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's saves failed";
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Get("TextMove-" + std::to_string(i)), "child") << i;
        EXPECT_EQ(Get("TextMoveName-" + std::to_string(i)), "parent") << i;
    }
}

TEST_F(SettingsTest, ReplacesTheFileWholeAndLeavesNoTemporaryFiles)
{
    ASSERT_TRUE(Save("Text1", "old").ok);
    // A second name for the old file: rewriting in place would change it too.
    const std::string oldName = config / "old-copy";
    // The hard link keeps the old file reachable after the save. If a new file is moved over the
    // name, the old one keeps its text.
    fs::create_hard_link(File(), oldName);
    ASSERT_TRUE(Save("Text1", "new").ok);
    EXPECT_EQ(ReadFile(oldName), "[pathData]\nText1=old\n");
    EXPECT_EQ(ReadFile(File()), "[pathData]\nText1=new\n");
    for (const auto& entry : fs::directory_iterator(config / "Ostrelle")) {
        const std::string name = entry.path().filename().string();
        // The lock file may be there or not; any other name is a leftover and fails.
        EXPECT_TRUE(name == "Ostrelle.conf" || name == "Ostrelle.conf.lock") << name;
    }
}

TEST_F(SettingsTest, KeepsALinkedFileALink)
{
    fs::create_directories(config / "Ostrelle");
    const std::string real = config / "dotfiles-Ostrelle.conf";
    WriteFile(real, "[pathData]\nText1=linked\n");
    fs::create_symlink(real, File());
    EXPECT_EQ(Get("Text1"), "linked");
    ASSERT_TRUE(Save("Text2", "added").ok);
    // Moving a new file onto the link's own path would turn the link into a plain file and leave
    // the real one behind with old values.
    EXPECT_TRUE(fs::is_symlink(File()));
    EXPECT_EQ(ReadFile(real), "[pathData]\nText1=linked\nText2=added\n");
}

// A link, however it points, stays; the file at its end is written whole in
// its own folder, and made where it does not exist yet.
struct LinkCase {
    // Also used as the name of the test, so only letters and digits.
    const char* name;
    std::string link;     ///< what the settings file links to
    std::string real;     ///< the file at the end, under config
    std::string before;   ///< what it holds first; empty when it does not exist
    std::vector<std::pair<std::string, std::string>> more; ///< links on the way, under config
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SettingsLinkTest : public SettingsTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(SettingsLinkTest, WritesThroughTheLinkAndKeepsIt)
{
    const LinkCase& c = GetParam();
    fs::create_directories(config / "Ostrelle");
    fs::create_directories(config / "dotfiles");
    // Relative targets count from the folder of the link. "hop" lies in config and leads to
    // dotfiles/Ostrelle.conf, and the settings file one folder deeper reaches it as "../hop".
    for (const auto& [name, to] : c.more)
        fs::create_symlink(to, config / name);
    if (!c.before.empty())
        WriteFile(config / c.real, c.before);
    // "ABSOLUTE" is a marker replaced here, because the temporary folder's path is not known when
    // the table of cases is built.
    fs::create_symlink(c.link == "ABSOLUTE" ? config / c.real : c.link, File());

    ASSERT_TRUE(Save("Text2", "added").ok);

    EXPECT_TRUE(fs::is_symlink(File()));
    // Appending the new key to the old text is right only while [pathData] is the last section of
    // c.before. With no file before, the header comes first: "[pathData]\nText2=added\n".
    EXPECT_EQ(ReadFile(config / c.real), c.before + (c.before.empty() ? "[pathData]\n" : "") + "Text2=added\n");
    EXPECT_EQ(Get("Text2"), "added");
    const std::string folder = (config / c.real).substr(0, (config / c.real).rfind('/'));
    for (const std::string& name : testsupport::Names(folder))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left beside the file";
}

// The dangling cases have an empty before, so the file at the end does not exist when Save runs.
// In the one through dotfiles/sorvane even its folder has to be created, since the test makes only
// dotfiles.
INSTANTIATE_TEST_SUITE_P(
    Links, SettingsLinkTest,
    testing::Values(
        LinkCase{"ToAFile", "ABSOLUTE", "dotfiles/Ostrelle.conf", "[pathData]\nText1=linked\n", {}},
        LinkCase{"ToAFileByARelativePath", "../dotfiles/Ostrelle.conf", "dotfiles/Ostrelle.conf",
                 "[pathData]\nText1=linked\n", {}},
        LinkCase{"DanglingGetsItsFileMade", "ABSOLUTE", "dotfiles/Ostrelle.conf", "", {}},
        LinkCase{"DanglingByARelativePath", "../dotfiles/Ostrelle.conf", "dotfiles/Ostrelle.conf", "", {}},
        LinkCase{"DanglingIntoAFolderNotMadeYet", "ABSOLUTE", "dotfiles/sorvane/Ostrelle.conf", "", {}},
        LinkCase{"ThroughALinkToALink", "../hop", "dotfiles/Ostrelle.conf", "", {{"hop", "dotfiles/Ostrelle.conf"}}}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// ---- damaged files -------------------------------------------------------------

TEST_F(SettingsTest, UnparsableFileIsKeptAsideAndReadsAsEmpty)
{
    fs::create_directories(config / "Ostrelle");
    static const char bytes[] = "\x7F" "ELF\x02\x01\x01\0\0\0garbage[\xFF\xFE\n\x01\x02=\x03\n";
    // The explicit length keeps the zero bytes inside the text, and the - 1 drops only the
    // terminator. In the array above, "\x7F" is closed before "ELF" because E is a hex digit and
    // would be taken into the escape.
    const std::string garbage(bytes, sizeof bytes - 1);
    WriteFile(File(), garbage);
    {
        QSettings qt(QString::fromStdString(File()), QSettings::IniFormat);
        (void)qt.allKeys(); // sections are parsed on demand
        // First shows that QSettings refuses this text as well, so treating it as damaged agrees
        // with the format the store follows.
        ASSERT_EQ(qt.status(), QSettings::FormatError);
    }

    // Reading is enough to have the damaged file put aside: the .bad copy is checked before
    // anything is saved.
    EXPECT_EQ(Get("Text1"), "<default>");
    EXPECT_EQ(ReadFile(File() + ".bad"), garbage);
    ASSERT_TRUE(Save("Text1", "fresh").ok);
    EXPECT_EQ(ReadFile(File()), "[pathData]\nText1=fresh\n");

    // A later run meeting damage again keeps the older copy too.
    WriteFile(File(), "second damage\n");
    NewProcess();
    EXPECT_EQ(Get("Text1"), "<default>");
    EXPECT_EQ(ReadFile(File() + ".bad"), garbage);
    // The name .bad is already taken by the first copy, so the second gets a number instead of
    // replacing it.
    EXPECT_EQ(ReadFile(File() + ".bad.1"), "second damage\n");
}

TEST_F(SettingsTest, FolderInPlaceOfTheFileIsKeptAside)
{
    // The path of the settings file itself is made a folder here. It is moved aside with all it
    // holds, as the check of .bad/inside shows.
    fs::create_directories(File());
    WriteFile(File() + "/inside", "user data");
    EXPECT_EQ(Get("Text1"), "<default>");
    ASSERT_TRUE(Save("Text1", "works").ok);
    EXPECT_EQ(Get("Text1"), "works");
    EXPECT_EQ(ReadFile(File() + ".bad/inside"), "user data");
}

TEST_F(SettingsTest, DamageAfterFirstUseIsKeptAsideByTheNextSave)
{
    ASSERT_TRUE(Save("Text1", "a").ok);
    WriteFile(File(), "[pathData\nText1=broken header\n");
    // The "a" saved above must not be served from memory once the file no longer parses.
    EXPECT_EQ(Get("Text1"), "<default>");
    ASSERT_TRUE(Save("Text2", "b").ok);
    EXPECT_EQ(ReadFile(File() + ".bad"), "[pathData\nText1=broken header\n");
    // Text1 is gone from the new file. The save starts from an empty store and does not bring back
    // a value remembered from before the damage.
    EXPECT_EQ(ReadFile(File()), "[pathData]\nText2=b\n");
}

// ---- stores that cannot be written -----------------------------------------

TEST_F(SettingsTest, ConfigFolderThatIsAFileFailsWithAReasonAndRetries)
{
    WriteFile(config / "Ostrelle", "a file, not a folder");
    const auto saved = Save("Text1", "value");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.description, "Settings could not be saved to " + File() + ": not a folder");
    // A store that cannot be reached still answers reads, with the default, and must not remember
    // the value it failed to save.
    EXPECT_EQ(Get("Text1"), "<default>");
    EXPECT_EQ(ReadFile(config / "Ostrelle"), "a file, not a folder");

    fs::remove(config / "Ostrelle");
    // No reset comes before this, so an earlier failure must not stop later saves in the same run.
    EXPECT_TRUE(Save("Text1", "value").ok);
    EXPECT_EQ(Get("Text1"), "value");
}

TEST_F(SettingsTest, MissingParentsAreCreatedButNotThroughAFile)
{
    setenv("XDG_CONFIG_HOME", (config / "deeper/config").c_str(), 1);
    EXPECT_TRUE(Save("Text1", "value").ok);
    EXPECT_EQ(ReadFile(config / "deeper/config/Ostrelle/Ostrelle.conf"), "[pathData]\nText1=value\n");

    // Here the file blocks the path one level higher than in the test above. The reason given must
    // be the same, and the path named must be the full settings path.
    WriteFile(config / "plain", "x");
    setenv("XDG_CONFIG_HOME", (config / "plain/config").c_str(), 1);
    const auto saved = Save("Text1", "value");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.description, "Settings could not be saved to " + config / "plain/config/Ostrelle/Ostrelle.conf"
                                     + ": not a folder");
}

namespace {

// A tmpfs mounted over a test folder; needs root with CAP_SYS_ADMIN.
class TmpfsMount {
public:
    TmpfsMount(const std::string& where, const char* options) : where_(where)
    {
        fs::create_directories(where);
        // mount needs an existing folder, hence the line above. errno is kept right away, since a
        // later call could change it before error() is asked for.
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~TmpfsMount()
    {
        // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree even if
        // something in it is still open. The object is local to a test body, so this runs before
        // the fixture's folder is destroyed.
        if (mounted_)
            umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }
    bool MakeReadOnly() const
    {
        return mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string where_;
    bool mounted_ = false;
    int error_ = 0;
};

} // namespace

TEST_F(SettingsTest, ReadOnlyFilesystemFailsWithAReasonAndKeepsTheOldValue)
{
    const TmpfsMount mnt(config / "mnt", "size=1m");
    if (!mnt.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.error() << "); needs root with CAP_SYS_ADMIN";
    setenv("XDG_CONFIG_HOME", (config / "mnt").c_str(), 1);
    const std::string file = config / "mnt/Ostrelle/Ostrelle.conf";
    // The value has to be stored while the filesystem can still be written; remounting then takes
    // away writing but keeps the file readable.
    ASSERT_TRUE(Save("Text1", "before").ok);
    ASSERT_TRUE(mnt.MakeReadOnly()) << std::strerror(errno);

    const auto saved = Save("Text1", "after");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.description, "Settings could not be saved to " + file + ": read-only filesystem");
    // A failed save must not leave "after" in the cache, where this run would see a value that the
    // next one does not find.
    EXPECT_EQ(Get("Text1"), "before");
}

TEST_F(SettingsTest, FullDiskFailsWithAReasonAndLeavesTheFileWhole)
{
    const TmpfsMount mnt(config / "mnt", "size=64k");
    if (!mnt.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.error() << "); needs root with CAP_SYS_ADMIN";
    setenv("XDG_CONFIG_HOME", (config / "mnt").c_str(), 1);
    const std::string file = config / "mnt/Ostrelle/Ostrelle.conf";
    // Saved before the disk is filled, so there is a good file that the failed save could damage.
    ASSERT_TRUE(Save("Text1", "before").ok);

    const std::string filler = config / "mnt/filler";
    {
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'x');
        // fflush pushes each block out at once. Otherwise stdio could accept a block into its
        // buffer and the full disk would only be noticed later.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    // 10000 bytes are more than two filler blocks of 4096, so the value cannot fit into a
    // remainder that was too small for one of them.
    const auto saved = Save("Text1", std::string(10000, 'v'));
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.description, "Settings could not be saved to " + file + ": disk full");
    EXPECT_EQ(ReadFile(file), "[pathData]\nText1=before\n");
    EXPECT_EQ(Get("Text1"), "before");
    // A temporary file the store had begun when the space ran out must be gone as well, not left
    // holding part of the value.
    for (const auto& entry : fs::directory_iterator(config / "mnt/Ostrelle")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Ostrelle.conf" || name == "Ostrelle.conf.lock") << name;
    }

    fs::remove(filler);
    EXPECT_TRUE(Save("Text1", "after").ok);
    EXPECT_EQ(Get("Text1"), "after");
}

// ---- hostile stores: what a start or a keystroke must never do to the file -----

namespace {

// The keys the Options window reads at start, with their defaults.
const std::pair<const char*, const char*> kStartKeys[] = {
    {"Text1", ""},          {"Text2", "*.jpg"},     {"TextMoveName-0", ""}, {"TextMove-0", ""},
    {"TextMoveName-1", ""}, {"TextMove-1", ""},     {"TextMoveName-2", ""}, {"TextMove-2", ""},
    {"TextMoveName-3", ""}, {"TextMove-3", ""},     {"TextMoveName-4", ""}, {"TextMove-4", ""},
};

// A start: every field read into its empty text box, then written back by
// the box's Change handler where that changed its text.
void StartOfTheProgram()
{
    // All reads come first and the writes follow. If a read wrongly gave a default or a damaged
    // value, the writes would carry it into the file, which is the harm the tests below look for.
    std::vector<std::string> values;
    for (const auto& [key, def] : kStartKeys)
        values.push_back(Get(key, def));
    for (size_t i = 0; i < values.size(); ++i)
        if (!values[i].empty())
            Save(kStartKeys[i].first, values[i]);
}

// Keystrokes into the picture folder field.
void TypingAFolder()
{
    // Five saves in a row, so a wait for a lock on each of them would add up. The last one leaves
    // Text1 as "/home/".
    for (const char* text : {"/h", "/ho", "/hom", "/home", "/home/"})
        Save("Text1", text);
}

// A process id that no process has: a child that has ended and been reaped.
pid_t GonePid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Until it is waited for, an ended child still holds its process id and would count as
    // present.
    waitpid(child, nullptr, 0);
    return child;
}

// Valid, but not laid out as the store writes it: blanks around '=', a comment behind a value,
// quotes that are not needed, and a foreign section. Reformatting on save would change its bytes.
const std::string kGood = "; mine\n[pathData]\nText1 = /home/me/Pictures   ; where\nText2=\"*.jpg\"\n"
                          "TextMove-0=/media/Keep\n\n[Other]\nx=1\n";
// The text parses well, and only its size is out of bounds: 1 << 20 is 1048576, and the filler
// alone is 10 bytes longer.
const std::string kLarge = "[pathData]\nText1=/big\n; " + std::string((1 << 20) + 10, 'x') + "\n";

// The table below fills the members by position, so a new one belongs at the end, with a default,
// or each row has to be changed.
struct StoreCase {
    const char* name;
    std::string before;                                  // the file as it stands
    // Runs after the file is written and before act, to add locks or leftovers beside it.
    std::function<void(const std::string& folder)> arrange = {};
    void (*act)() = StartOfTheProgram;
    bool unchanged = true;                               // no byte of the file changes
    std::optional<std::string> bad = std::nullopt;       // what .bad must hold; none when unset
    std::map<std::string, std::string> reads = {};       // what a later run reads
    bool notice = false;                                 // the user is told, once
    std::function<void(const std::string& folder)> check = {};
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// Has to stay below kGood and kLarge: such strings are built in the order they stand in the file,
// and the rows copy them. In the rows kept aside, Text2 reads as "*.jpg" later because the start
// wrote its default into the fresh store, and "k" is not found because reads look only in
// [pathData].
const StoreCase kStoreCases[] = {
    {"AGoodFileIsLeftByteForByte", kGood, {}, StartOfTheProgram, true, std::nullopt,
     {{"Text1", "/home/me/Pictures"}, {"Text2", "*.jpg"}, {"TextMove-0", "/media/Keep"}}},
    {"ValuesThatAreNotUtf8RoundTrip", "[pathData]\nText1=B\xe9ta\nText2=*.jpg\nTextMove-0=/media/\xff\xfe/card\n", {},
     StartOfTheProgram, true, std::nullopt, {{"Text1", "B\xe9ta"}, {"TextMove-0", "/media/\xff\xfe/card"}}},
    {"AMissingClosingQuoteIsKeptAsideUnfolded", "[pathData]\nText1=\"/tmp/x\nText2=*.png\n[Other]\nk=v\n", {},
     StartOfTheProgram, false, "[pathData]\nText1=\"/tmp/x\nText2=*.png\n[Other]\nk=v\n",
     {{"Text1", "<default>"}, {"Text2", "*.jpg"}, {"k", "<default>"}}},
    {"AFileBeyondOneMegabyteIsKeptAsideAndReported", kLarge, {}, StartOfTheProgram, false, kLarge,
     {{"Text1", "<default>"}}, true},
    {"AnEmptyLockLeftByAKilledWriterIsTakenOver", kGood,
     [](const std::string& folder) { WriteFile(folder + "/Ostrelle.conf.lock", ""); }, TypingAFolder, false,
     std::nullopt, {{"Text1", "/home/"}, {"TextMove-0", "/media/Keep"}}},
    {"ALockOfAProcessThatIsGoneIsTakenOver", kGood,
     [](const std::string& folder) {
         // The zero fill and the - 1 keep the name terminated, since gethostname need not do so
         // when it cuts a long name.
         char host[256] = {};
         gethostname(host, sizeof host - 1);
         // The lock names a process id, a program and a host, one per line. A process id means
         // something only on its own machine, so this host's real name is needed for the lock to
         // count as stale.
         WriteFile(folder + "/Ostrelle.conf.lock", std::to_string(GonePid()) + "\nsorvane\n" + host + "\n");
     },
     TypingAFolder, false, std::nullopt, {{"Text1", "/home/"}}},
    {"ALockThatCannotBeRemovedCostsNoWaitPerKeystroke", kGood,
     [](const std::string& folder) {
         // A folder with something in it can be removed neither as a file nor as an empty folder,
         // so this lock stays however often it is tried. The saves must go through all the same.
         fs::create_directories(folder + "/Ostrelle.conf.lock/inside");
     },
     TypingAFolder, false, std::nullopt, {{"Text1", "/home/"}}},
    {"TemporaryFilesOfAKilledWriterAreRemoved", kGood,
     [](const std::string& folder) {
         // The number after ".tmp-" is the writer's process id. This file goes because its writer
         // is gone; the next stays because process 1 exists, and "notes" is no process id at all.
         WriteFile(folder + "/Ostrelle.conf.tmp-" + std::to_string(GonePid()) + "-3", "half");
         WriteFile(folder + "/Ostrelle.conf.tmp-1-0", "a live writer's"); // pid 1 is always there
         WriteFile(folder + "/Ostrelle.conf.tmp-notes", "not a temporary file");
     },
     TypingAFolder, false, std::nullopt, {{"Text1", "/home/"}},
     false,
     [](const std::string& folder) {
         std::vector<std::string> names;
         for (const auto& entry : fs::directory_iterator(folder))
             names.push_back(entry.path().filename().string());
         std::sort(names.begin(), names.end());
         // The lock must be gone too, as the list has no Ostrelle.conf.lock. The names are sorted
         // first because a folder is read in no fixed order.
         EXPECT_EQ(names, (std::vector<std::string>{"Ostrelle.conf", "Ostrelle.conf.tmp-1-0",
                                                    "Ostrelle.conf.tmp-notes"}));
     }},
};

class SettingsStoreTest : public SettingsTest, public testing::WithParamInterface<StoreCase> {};

} // namespace

TEST_P(SettingsStoreTest, StoreKeepsWhatItHoldsAndNeverWaitsForALock)
{
    const StoreCase& c = GetParam();
    const std::string folder = config / "Ostrelle";
    fs::create_directories(folder);
    WriteFile(File(), c.before);
    if (c.arrange)
        c.arrange(folder);

    // Only act is timed; the setup above, which may start a process, does not count.
    const auto start = std::chrono::steady_clock::now();
    c.act();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A lock once cost 5 s for every field: a generous bound, not a speed figure.
    EXPECT_LT(seconds, 3.0) << "the store waited for a lock";
    if (c.unchanged) {
        // EXPECT_TRUE with == keeps a failure from printing both texts in full, which for the
        // large file would be over a megabyte each. The message shows the first 300 characters.
        EXPECT_TRUE(ReadFile(File()) == c.before) << ReadFile(File()).substr(0, 300);
    }
    if (c.bad) {
        EXPECT_TRUE(ReadFile(File() + ".bad") == *c.bad);
    } else {
        // A case that expects no .bad copy must not get one, so a good file is never put aside by
        // mistake.
        EXPECT_FALSE(fs::exists(File() + ".bad"));
    }
    const std::string notice = files::TakeSettingsNotice();
    EXPECT_EQ(!notice.empty(), c.notice) << notice;
    // Taking the notice also clears it, so the second call has to come back empty.
    EXPECT_EQ(files::TakeSettingsNotice(), "") << "said once only";
    NewProcess();
    // These reads come after the reset, so they show what the file holds and not what act left in
    // memory.
    for (const auto& [key, value] : c.reads)
        EXPECT_EQ(Get(key), value) << key;
    if (c.check)
        c.check(folder);
}

INSTANTIATE_TEST_SUITE_P(Stores, SettingsStoreTest, testing::ValuesIn(kStoreCases),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST_F(SettingsTest, WritingBackTheStoredValueWritesNothing)
{
    ASSERT_TRUE(Save("Text1", "/home/me").ok);
    struct stat before {};
    ASSERT_EQ(stat(File().c_str(), &before), 0);

    ASSERT_TRUE(Save("Text1", "/home/me").ok);

    struct stat after {};
    ASSERT_EQ(stat(File().c_str(), &after), 0);
    // Replacing the file by moving a new one over it would give it another inode number, even with
    // the same bytes inside. The same number shows that no write of that kind took place.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_FALSE(fs::exists(File() + ".lock"));
}

// ---- a read that fails for a moment, injected by strace into the real calls ------

namespace {

struct ReadFault {
    const char* name;
    const char* strace; // trace and inject options for the settings file
};

void PrintTo(const ReadFault& f, std::ostream* os) { *os << f.name; }

// "when=1" makes only the first matching call fail and "when=3" only the third; without it each
// one does. The command built in the test limits tracing to the settings file, so calls on other
// files are not counted.
const ReadFault kReadFaults[] = {
    {"FirstOpenFails", "-e trace=openat -e inject=openat:error=EIO:when=1"},
    {"SecondOpenFails", "-e trace=openat -e inject=openat:error=EIO:when=2"},
    {"EveryOpenFails", "-e trace=openat -e inject=openat:error=EIO"},
    {"FirstReadFails", "-e trace=read -e inject=read:error=EIO:when=1"},
    {"ThirdReadFails", "-e trace=read -e inject=read:error=EIO:when=3"},
    {"EveryReadFails", "-e trace=read -e inject=read:error=EIO"},
};

class SettingsReadFaultTest : public SettingsTest, public testing::WithParamInterface<ReadFault> {};

} // namespace

TEST_P(SettingsReadFaultTest, AFailedReadLeavesTheFileAsItIs)
{
    // Under strace this same test is the start the faults are injected into.
    if (const char* home = std::getenv("SORVANE_SETTINGS_HOME")) {
        // SetUp has already pointed this inner run at a folder of its own. The outer run's folder
        // takes its place, and the cache is dropped again before the start.
        setenv("XDG_CONFIG_HOME", home, 1);
        files::ResetSettingsCache();
        StartOfTheProgram();
        // The inner run checks nothing itself. Its work is judged by the outer run, which looks at
        // the file afterwards without any faults.
        return;
    }
    // Tries strace on a harmless command first, which fails both where it is not installed and
    // where tracing is forbidden.
    if (system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is missing or may not trace here";
    }
    fs::create_directories(config / "Ostrelle");
    WriteFile(File(), kGood);
    const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
    // The filter picks this same test with this same parameter, and the variable in front sends it
    // into the branch above. /proc/self/exe is resolved here because inside the new command it
    // would name another program. The paths stand in single quotes for the shell, so they must not
    // contain one.
    const std::string command = "SORVANE_SETTINGS_HOME='" + config.str() + "' strace -f -qq -o /dev/null -P '"
        + File() + "' " + GetParam().strace + " '" + fs::read_symlink("/proc/self/exe").string()
        + "' --gtest_filter='" + self->test_suite_name() + "." + self->name() + "' >/dev/null 2>&1";

    // strace ends with the status of the program it ran, so a crash or failure in the inner run is
    // noticed here.
    ASSERT_EQ(system(command.c_str()), 0);

    EXPECT_TRUE(ReadFile(File()) == kGood) << ReadFile(File());
    // A read error says nothing about the file's contents, so it must not be handled as damage and
    // put the file aside.
    EXPECT_FALSE(fs::exists(File() + ".bad"));
    NewProcess();
    // A start that took the failed read for an empty store and wrote its defaults would have lost
    // this key.
    EXPECT_EQ(Get("TextMove-0"), "/media/Keep");
}

INSTANTIATE_TEST_SUITE_P(Faults, SettingsReadFaultTest, testing::ValuesIn(kReadFaults),
                         [](const testing::TestParamInfo<ReadFault>& info) { return info.param.name; });
