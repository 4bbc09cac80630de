// Delete: the picture on show, with its companions, to the Trash; Ctrl+Z brings them back.

#include "tests/viewer/SortFixture.h"

#include "tests/support/Files.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

class RejectTest : public SortFixture {
protected:
    void SetUp() override
    {
        SortFixture::SetUp();
        setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    }
    void TearDown() override
    {
        SortFixture::TearDown();
        unsetenv("XDG_DATA_HOME");
    }
    std::string Trashed(const std::string& name) const { return temp / ("data/Trash/files/" + name); }
    std::string Info(const std::string& name) const { return temp / ("data/Trash/info/" + name + ".trashinfo"); }
    static void Delete(Form1& viewer) { Press(viewer, Qt::Key_Delete, Qt::NoModifier, 119); }
};

struct RejectCase {
    const char* name;
    bool move;
    std::vector<std::string> companions;
    const char* line;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectCaseTest : public RejectTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectCaseTest, DeleteMovesTheGroupToTheTrashAndCtrlZBringsItBack)
{
    const RejectCase& c = GetParam();
    MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg"});
    for (const std::string& companion : c.companions)
        WriteFile(Picture(companion), "companion " + companion);
    fs::create_directories(temp / "keep");
    Form1& viewer = StartOnB(c.move, temp / "keep");

    Delete(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), c.line);
    EXPECT_FALSE(fs::exists(Picture("b.jpg")));
    EXPECT_EQ(ReadFile(Trashed("b.jpg")), original);
    // Only the start is compared, since the deletion date that follows differs from run to run.
    // The path is expected unescaped, which holds while temp has no characters that the Trash
    // format percent-encodes.
    EXPECT_TRUE(ReadFile(Info("b.jpg")).starts_with("[Trash Info]\nPath=" + Picture("b.jpg") + "\n"));
    for (const std::string& companion : c.companions) {
        EXPECT_FALSE(fs::exists(Picture(companion))) << companion;
        EXPECT_TRUE(fs::exists(Info(companion))) << companion;
    }
    EXPECT_EQ(Options().File1.Find(Picture("b.jpg")), -1);
    EXPECT_TRUE(fs::is_empty(temp / "keep"));

    CtrlZ(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    for (const std::string& companion : c.companions)
        EXPECT_EQ(ReadFile(Picture(companion)), "companion " + companion);
    // is_empty throws for a path that does not exist, so the undo must empty both directories and
    // leave them standing.
    EXPECT_TRUE(fs::is_empty(temp / "data/Trash/files"));
    EXPECT_TRUE(fs::is_empty(temp / "data/Trash/info"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Undone: b.jpg back from Trash");
}

// B.CR2 replaces the extension and b.JPG.xmp extends the whole name, both in another letter case
// than b.jpg, so the last case covers two ways of naming a companion and matching that ignores
// case.
INSTANTIATE_TEST_SUITE_P(
    Rejects, RejectCaseTest,
    ::testing::Values(RejectCase{"InCopyMode", false, {}, "b.jpg moved to Trash"},
                      RejectCase{"InMoveMode", true, {}, "b.jpg moved to Trash"},
                      RejectCase{"WithItsRawAndSidecar", false, {"B.CR2", "b.JPG.xmp"}, "b.jpg with CR2, XMP moved to Trash"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RejectTest, WhereNoTrashCanBeUsedItSaysSoAndChangesNothing)
{
    testsupport::Tmpfs card("size=4m");
    if (!card.mounted())
        GTEST_SKIP() << card.error();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        MakePicture(card / name, 64, 48, Colour(name[0] - 'a'));
    ASSERT_TRUE(card.MakeReadOnly());
    // Picture and StartOnB build on this folder, so it changes before the start. temp stays
    // writable, so a copy could still reach the Trash there; the last check makes sure none is
    // left.
    pictures = card.path();
    fs::create_directories(temp / "keep");
    Form1& viewer = StartOnB(false, temp / "keep");

    Delete(viewer);

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("read-only"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("Nothing was changed"), std::string::npos) << messages[0];
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    EXPECT_FALSE(fs::exists(temp / "data/Trash/files/b.jpg"));
}
