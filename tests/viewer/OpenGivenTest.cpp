// The folder or picture named on the command line, as main hands it to the viewer.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;

// Starts the program on one folder, hands the viewer another through OpenGiven, and checks that
// the new folder is stored and listed and that the right picture and title show. Each case holds
// bare file names, which the test joins to the folder. A final Next shows which position the
// opening left behind.
struct GivenCase {
    const char* name;
    const char* picture;  // empty: the folder alone
    const char* shown;    // at once; empty: nothing
    const char* title;
    const char* afterNext;
};

void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.name; }

class OpenGivenTest : public FormsTest, public ::testing::WithParamInterface<GivenCase> {};

TEST_P(OpenGivenTest, TheGivenFolderIsTypedInAndItsPictureShowsFirst)
{
    const GivenCase& c = GetParam();
    const std::string other = temp / "other";
    fs::create_directories(other);
    MakePictures(other, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
    // Does not match the *.jpg pattern, so the list counts 4 files, yet the picture can still be
    // opened by name.
    MakePicture(other + "/x.png", 20, 20, Qt::white);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();

    viewer.OpenGiven(other, *c.picture ? other + "/" + c.picture : "");
    Settle();

    EXPECT_EQ(Stored("Text1"), other) << "not remembered as typing it would be";
    EXPECT_EQ(Options().Text1.Text(), other);
    EXPECT_EQ(Options().File1.ListCount(), 4);
    EXPECT_EQ(viewer.Picture1.Tag(), *c.shown ? other + "/" + c.shown : "");
    EXPECT_EQ(viewer.Caption(), c.title);
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), other + "/" + c.afterNext);
    EXPECT_TRUE(messages.empty());
}

// c.jpg is row 2, hence "3 of 4" and d.jpg next. x.png has no row, so its title has no count and
// Next begins at a.jpg.
INSTANTIATE_TEST_SUITE_P(
    Given, OpenGivenTest,
    ::testing::Values(
        GivenCase{"AFolder", "", "", "Sorvane 2.1", "a.jpg"},
        GivenCase{"APicture", "c.jpg", "c.jpg", "Sorvane 2.1 \u2014 c.jpg (3 of 4)", "d.jpg"},
        GivenCase{"APictureThePatternLeavesOut", "x.png", "x.png", "Sorvane 2.1 \u2014 x.png", "a.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });
