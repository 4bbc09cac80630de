// The command line: a folder, a picture, or an answer for the terminal.

#include "app/CommandLine.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

namespace fs = std::filesystem;
using Action = CommandLine::Action;

// Feeds argument lists to ReadCommandLine over a real temporary folder and compares the action,
// folder, picture and text that come back. The rows write paths with a leading "@", because the
// folder's real path is known only at run time; the fixture's At fills it in, both for the
// arguments and for the expected results. A separate test reads the desktop entry from the source
// tree and checks its launch line and its file types.
struct LineCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the temp folder
    Action action;
    std::string folder;  // "@" as above; for Run
    std::string picture;
    std::string says;    // a part of text
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        fs::create_directories(temp / "pics/sub");
        std::ofstream(temp / "pics/a.jpg") << "a";
    }
    // Only a leading "@" is replaced: with the temp folder at /tmp/x, "@/pics" becomes
    // /tmp/x/pics, while "sub" stays relative. Empty text stays empty, so a row with no folder
    // demands an empty one.
    std::string At(const std::string& text) const
    {
        return text.starts_with("@") ? temp.str() + text.substr(1) : text;
    }
    testsupport::TempDir temp;
};

TEST_P(CommandLineTest, ReadsWhatToOpenOrWhatToAnswer)
{
    const LineCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(At(arg));
    // The second argument is the folder that relative paths start from: "sub" has to give
    // @/pics/sub.
    const CommandLine line = ReadCommandLine(args, temp / "pics");
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.folder, At(c.folder));
    EXPECT_EQ(line.picture, At(c.picture));
    // An empty says is found at position 0, so such rows put no demand on the text.
    EXPECT_NE(line.text.find(c.says), std::string::npos) << line.text;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        LineCase{"NothingRunsOnTheStoredFolder", {}, Action::Run, "", "", ""},
        LineCase{"AFolder", {"@/pics"}, Action::Run, "@/pics", "", ""},
        LineCase{"AFolderCleaned", {"@/pics/sub/../"}, Action::Run, "@/pics", "", ""},
        LineCase{"ARelativeFolder", {"sub"}, Action::Run, "@/pics/sub", "", ""},
        LineCase{"TheWorkingFolder", {"."}, Action::Run, "@/pics", "", ""},
        LineCase{"APicture", {"@/pics/a.jpg"}, Action::Run, "@/pics", "@/pics/a.jpg", ""},
        LineCase{"ARelativePicture", {"a.jpg"}, Action::Run, "@/pics", "@/pics/a.jpg", ""},
        LineCase{"ANameLikeAnOptionAfterTheEnd", {"--", "-x.jpg"}, Action::Refuse, "", "", "cannot open -x.jpg"},
        LineCase{"Help", {"--help"}, Action::Answer, "", "", "Usage: sorvane [FOLDER | PICTURE]"},
        LineCase{"ShortHelp", {"-h"}, Action::Answer, "", "", "Usage:"},
        LineCase{"HelpWinsOverAFolder", {"@/pics", "--help"}, Action::Answer, "", "", "Usage:"},
        LineCase{"Version", {"--version"}, Action::Answer, "", "", "Sorvane 2.1"},
        LineCase{"AnUnknownOption", {"--zoom"}, Action::Refuse, "", "", "unknown option --zoom"},
        LineCase{"TwoPaths", {"@/pics", "@/pics/a.jpg"}, Action::Refuse, "", "", "one folder or picture at a time"},
        LineCase{"AMissingPath", {"@/gone"}, Action::Refuse, "", "", "no such folder or file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The desktop entry hands the program a folder or a picture, so that "Open With" works.
TEST(DesktopEntryTest, TakesOneFolderOrPicture)
{
    std::ifstream entry(SORVANE_SOURCE_DIR "/app/sorvane.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    // The newlines on both sides make this match a whole line, so further arguments after %f would
    // fail.
    EXPECT_NE(text.find("\nExec=sorvane %f\n"), std::string::npos);
    const auto mime = text.find("\nMimeType=");
    ASSERT_NE(mime, std::string::npos);
    // mime points at the newline before the key, so the search for the line's end starts one
    // character later.
    const std::string types = text.substr(mime, text.find('\n', mime + 1) - mime);
    for (const char* type : {"inode/directory;", "image/jpeg;", "image/png;", "image/heic;", "image/avif;", "image/x-canon-cr2;"})
        EXPECT_NE(types.find(type), std::string::npos) << type;
}
