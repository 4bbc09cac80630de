// The picture folder, the pattern, the folder and file lists, and what is stored of them.

#include "tests/support/FormsFixture.h"
#include "tests/support/FuseMount.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QListWidget>
#include <QTest>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using ::testing::ElementsAre;

// Adds two helpers for the lists of the options window: one reads the file list as a whole, the
// other opens a folder as a user would with the mouse.
class FolderTest : public FormsTest {
protected:
    static std::vector<std::string> Entries(const toolkit::FileListBox& list)
    {
        std::vector<std::string> names;
        for (int i = 0; i < list.ListCount(); ++i)
            names.push_back(list.List(i));
        return names;
    }
    // The label has to be the end of exactly one row's text. An ASSERT in a helper leaves the
    // helper, not the test, so after a failure here the test goes on with the folder unchanged.
    static void DoubleClickFolder(const toolkit::DirListBox& list, const std::string& label)
    {
        auto* view = static_cast<QListWidget*>(toolkit::NativeWidget(list));
        const auto found = view->findItems(QString::fromStdString(label), Qt::MatchEndsWith);
        ASSERT_EQ(found.size(), 1) << label;
        const QRect place = view->visualItemRect(found.front());
        // The clicks go to the viewport because an item view takes its mouse events there, and
        // visualItemRect is given in its coordinates.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, place.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, place.center());
        Settle();
    }
};

TEST_F(FolderTest, AFirstRunStoresOnlyThePatternAndListsTheWorkingFolder)
{
    StartProgram();
    Form2& options = Options();

    EXPECT_EQ(options.Text1.Text(), "");
    // With no folder stored, both lists stand at the working folder while the field stays empty.
    // The default pattern is the one value the start writes.
    EXPECT_EQ(options.File1.Path(), std::filesystem::current_path().string());
    EXPECT_EQ(options.Dir1.Path(), std::filesystem::current_path().string());
    EXPECT_EQ(options.Text2.Text(), "*.jpg");
    EXPECT_EQ(options.File1.Pattern(), "*.jpg");
    EXPECT_EQ(Stored("Text1"), "<absent>");
    EXPECT_EQ(Stored("Text2"), "*.jpg");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Stored("TextMove-" + std::to_string(i)), "<absent>");
        EXPECT_EQ(Stored("TextMoveName-" + std::to_string(i)), "<absent>");
    }
}

// Nothing of another folder is listed, so nothing of it can be shown or sorted.
TEST_F(FolderTest, AStoredFolderThatIsGoneIsShownAndWrittenAgainWithAnEmptyList)
{
    const std::string gone = temp / "gone";
    SeedSettings({{"Text1", gone}, {"Text2", ""}});
    // Started in a folder of pictures, none of which may show.
    const auto started = std::filesystem::current_path();
    MakePictures(pictures, {"here.jpg"});
    // The working folder belongs to the whole process, so it is changed just for the start and put
    // back before the checks.
    std::filesystem::current_path(pictures);
    Form1& viewer = StartProgram();
    Form2& options = Options();
    std::filesystem::current_path(started);

    EXPECT_EQ(options.Text1.Text(), gone);
    EXPECT_EQ(options.File1.Path(), gone);
    EXPECT_EQ(options.File1.ListCount(), 0);
    // The two lists part here: the file list takes the missing path and is empty, while the folder
    // list stays at the working folder. The pictures there must not be offered under the stored
    // path.
    EXPECT_EQ(options.Dir1.Path(), pictures);
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), "");
    EXPECT_THAT(messages, ElementsAre("Picture not found"));
    EXPECT_EQ(Stored("Text1"), gone);
    // A stored empty pattern is a value: the field stays empty and the list matches everything.
    EXPECT_EQ(options.Text2.Text(), "");
    EXPECT_EQ(options.File1.Pattern(), "*");
}

TEST_F(FolderTest, TypingAFolderMovesBothListsAndStoresEveryKeystroke)
{
    // The names try the rules of the list one by one: 2 sorts before 10, the case of the extension
    // does not matter, and a text file, a hidden file and a folder named like a picture are left
    // out.
    MakePictures(pictures, {"IMG_10.JPG", "IMG_2.jpg", "notes.txt", ".hidden.jpg"});
    std::filesystem::create_directories(pictures + "/folder.jpg");
    StartProgram();
    Form2& options = ShowOptions();
    // Type adds to the field, so it is emptied first and the typed path stands alone.
    options.Text1.SetText("");

    Type(options.Text1, pictures);

    EXPECT_EQ(options.Text1.Text(), pictures);
    EXPECT_EQ(options.Dir1.Path(), pictures);
    EXPECT_EQ(options.File1.Path(), pictures);
    EXPECT_THAT(Entries(options.File1), ElementsAre("IMG_2.jpg", "IMG_10.JPG"));
    EXPECT_EQ(Stored("Text1"), pictures);
}

TEST_F(FolderTest, TheFolderListRewritesATypedFolderInItsCleanForm)
{
    // The path takes a round trip: the field moves the folder list, the list answers with the path
    // without "/./", and that form goes back into the field and the store.
    SeedSettings({{"Text1", pictures + "/./"}});
    StartProgram();
    Form2& options = Options();

    EXPECT_EQ(options.Text1.Text(), pictures);
    EXPECT_EQ(options.File1.Path(), pictures);
    EXPECT_EQ(Stored("Text1"), pictures);
}

TEST_F(FolderTest, ClearingTheFolderFieldEmptiesTheFileListAndKeepsTheFolderList)
{
    MakePictures(pictures, {"a.jpg"});
    SeedSettings({{"Text1", pictures}});
    StartProgram();
    Form2& options = ShowOptions();

    Retype(options.Text1, "");
    EXPECT_EQ(options.File1.ListCount(), 0);
    // A relative path that leads nowhere is taken by the file list as it stands, but the folder
    // list keeps the last folder it could open.
    Type(options.Text1, "rel");

    EXPECT_EQ(options.File1.Path(), "rel");
    EXPECT_EQ(options.Dir1.Path(), pictures);
    EXPECT_EQ(options.File1.ListCount(), 0);
    EXPECT_EQ(Stored("Text1"), "rel");

    // A good path after two bad ones must fill the list again.
    Retype(options.Text1, pictures);
    EXPECT_EQ(options.File1.ListCount(), 1);
}

TEST_F(FolderTest, OpeningAFolderInTheFolderListFillsTheFieldAndTheFileList)
{
    const std::string sub = pictures + "/Summer";
    std::filesystem::create_directories(sub);
    MakePictures(sub, {"s1.jpg", "s2.jpg"});
    SeedSettings({{"Text1", pictures}});
    StartProgram();
    Form2& options = ShowOptions();

    DoubleClickFolder(options.Dir1, "Summer");

    EXPECT_EQ(options.Text1.Text(), sub);
    EXPECT_EQ(options.File1.Path(), sub);
    EXPECT_EQ(options.File1.ListCount(), 2);
    EXPECT_EQ(Stored("Text1"), sub);

    // The folders above the open one are rows too, so a double click on the temporary folder's
    // name leads back up to it.
    DoubleClickFolder(options.Dir1, std::filesystem::path(temp.str()).filename().string());
    EXPECT_EQ(options.Text1.Text(), temp.str());
}

// The icons come once the list is on screen, the folders listed before or after.
TEST_F(FolderTest, TheFolderListSharesOneIconAmongItsSubfolders)
{
    for (int day = 1; day <= 40; ++day)
        std::filesystem::create_directories(pictures + "/2024-01-" + std::to_string(day));
    SeedSettings({{"Text1", pictures}});
    StartProgram();
    Form2& options = ShowOptions();

    auto* view = static_cast<QListWidget*>(toolkit::NativeWidget(options.Dir1));
    // More than 40 rows means that row 0 lies outside the forty subfolders compared below, which
    // are the last rows.
    ASSERT_GT(view->count(), 40);
    // Copies of one QIcon share a cache key, so equal keys show that the icon was made once and
    // not once per row.
    const qint64 first = view->item(view->count() - 1)->icon().cacheKey();
    EXPECT_FALSE(view->item(view->count() - 1)->icon().isNull());
    for (int row = view->count() - 40; row < view->count(); ++row)
        EXPECT_EQ(view->item(row)->icon().cacheKey(), first) << row;
    const QIcon open = view->item(0)->icon();
    EXPECT_FALSE(open.isNull());
    // Row 0 is not one of the subfolders and has a different icon.
    EXPECT_NE(open.cacheKey(), first);

    // Opening a folder fills the list anew while it is on screen, and these rows must get their
    // icons as well.
    DoubleClickFolder(options.Dir1, "2024-01-7");
    ASSERT_GT(view->count(), 1);
    for (int row = 0; row < view->count(); ++row)
        EXPECT_FALSE(view->item(row)->icon().isNull()) << row;
}

TEST_F(FolderTest, AFolderWhoseNameIsNotTextIsShownButNotEntered)
{
    // The byte E9 by itself is not valid UTF-8. The row shows U+FFFD in its place, written below
    // as EF BF BD, so the label no longer holds the real name and the double click must change
    // nothing.
    std::filesystem::create_directories(pictures + "/caf\xe9");
    SeedSettings({{"Text1", pictures}});
    StartProgram();
    Form2& options = ShowOptions();

    DoubleClickFolder(options.Dir1, "caf\xef\xbf\xbd");

    EXPECT_EQ(options.Dir1.Path(), pictures);
    EXPECT_EQ(options.Text1.Text(), pictures);
}

TEST_F(FolderTest, ThePatternFiltersTheListIgnoringCaseAndIsStored)
{
    MakePictures(pictures, {"a.JPG", "b.png", "c.Png", "d.gif"});
    SeedSettings({{"Text1", pictures}});
    StartProgram();
    Form2& options = ShowOptions();
    EXPECT_THAT(Entries(options.File1), ElementsAre("a.JPG"));

    Retype(options.Text2, "*.png;*.jpg");

    EXPECT_THAT(Entries(options.File1), ElementsAre("a.JPG", "b.png", "c.Png"));
    EXPECT_EQ(Stored("Text2"), "*.png;*.jpg");

    // A comma with a blank after it separates patterns just as the semicolon does. The new pattern
    // replaces the old one, so a.JPG goes and d.gif comes.
    Retype(options.Text2, "*.gif, *.png");
    EXPECT_THAT(Entries(options.File1), ElementsAre("b.png", "c.Png", "d.gif"));
    EXPECT_EQ(Stored("Text2"), "*.gif, *.png") << "the field is stored as typed";
}

TEST_F(FolderTest, ANameThatIsNotTextIsListedAndShownUnderItsOwnBytes)
{
    const std::string name = "\xc9t\xe9.jpg"; // Latin-1, as old cameras write it
    MakePicture(pictures + "/" + name, 32, 32, Qt::blue);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    ASSERT_EQ(Options().File1.ListCount(), 1);
    // The list gives back the bytes of the name on disk, not the text it displays; the viewer
    // needs them to open the file.
    EXPECT_EQ(Options().File1.List(0), name);

    // The index is shared program state. From -1 the next step lands on the first picture.
    PictureIndex = -1;
    Click(viewer.CommandSkip);

    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/" + name);
    // Compared with some tolerance, since JPEG does not keep colours exactly.
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(4, 4), Qt::blue));
}

// Bytes that are not UTF-8 show as U+FFFD, but the start must write back
// nothing, and the fields keep the bytes for the lists and the copy.
TEST_F(FolderTest, AStartChangesNoByteOfAStoreHoldingValuesThatAreNotText)
{
    const std::string folder = temp / "caf\xe9";
    std::filesystem::create_directories(folder);
    MakePictures(folder, {"a.jpg"});
    std::filesystem::create_directories(std::filesystem::path(SettingsFile()).parent_path());
    // Written here byte by byte instead of through SeedSettings, so that the comparison below
    // covers the order of the keys and the line ends too.
    const std::string stored = "[pathData]\nText1=" + folder
        + "\nText2=*.jpg\nTextMoveName-0=B\xe9ta\nTextMove-0=/media/\xff\xfe/card\n";
    std::ofstream(SettingsFile(), std::ios::binary) << stored;
    StartProgram();
    Form2& options = ShowOptions();

    // A start that passed the values through text and stored them again would put U+FFFD in place
    // of the bytes E9, FF and FE.
    EXPECT_EQ(testsupport::ReadFile(SettingsFile()), stored);
    EXPECT_EQ(options.Text1.Text(), folder);
    EXPECT_EQ(options.File1.Path(), folder);
    EXPECT_EQ(options.File1.ListCount(), 1);
    EXPECT_EQ(options.TextMove[0].Text(), "/media/\xff\xfe/card");
}

TEST_F(FolderTest, ASettingsFileBeyondOneMegabyteIsKeptAsideAndSaidOnce)
{
    std::filesystem::create_directories(std::filesystem::path(SettingsFile()).parent_path());
    // 2 << 20 is 2097152 bytes, twice the limit of 1048576. The filler sits in a comment line and
    // the rest is well formed, so the size alone is the reason to refuse it.
    std::ofstream(SettingsFile(), std::ios::binary) << "[pathData]\nText1=/x\n; " << std::string(2 << 20, 'x') << "\n";
    StartProgram();
    ShowOptions();

    EXPECT_THAT(messages, ElementsAre("The settings file " + SettingsFile()
                                      + " is larger than 1 MiB and was not read; it is kept as " + SettingsFile()
                                      + ".bad"));
    EXPECT_EQ(Options().Text2.Text(), "*.jpg");
    // The settings start afresh in a small file, and the large one is not carried over.
    EXPECT_LT(std::filesystem::file_size(SettingsFile()), 1000u);
}

TEST_F(FolderTest, TheProgramStartsWhileAMountAnswersNothing)
{
    testsupport::ExfatMount disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    // The pictures lie outside the stopped mount. It is merely present on the system, and the
    // start must not wait for it.
    MakePictures(pictures, {"a.jpg"});
    SeedSettings({{"Text1", pictures}});
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    StartProgram();
    ShowOptions();
    // Resumed before the checks, so that a failing one does not leave the mount stopped.
    disk.Resume();

    EXPECT_FALSE(disk.rescued()) << "the start waited for the stopped mount";
    EXPECT_EQ(Options().File1.ListCount(), 1);
}

TEST_F(FolderTest, AnUnreadableSettingsFileIsKeptAsideAndReadAsEmpty)
{
    std::filesystem::create_directories(std::filesystem::path(SettingsFile()).parent_path());
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end. The 14 bytes are the thirteen written and the closing zero of the literal.
    std::ofstream(SettingsFile(), std::ios::binary) << std::string("\x00\xff[[[\x01garbage", 14);
    StartProgram();

    EXPECT_EQ(Options().Text2.Text(), "*.jpg");
    EXPECT_TRUE(std::filesystem::exists(SettingsFile() + ".bad"));
}

TEST_F(FolderTest, AStoreThatCannotBeWrittenLeavesTheFolderFieldsSilentAndWorking)
{
    MakePictures(pictures, {"a.jpg"});
    // A file where the settings folder should be.
    const std::string config = temp / "config";
    std::filesystem::remove_all(config);
    // Creating the settings folder fails while a plain file has its name, so the start already
    // cannot store the default pattern.
    std::ofstream(config) << "x";
    StartProgram();
    Form2& options = ShowOptions();

    Retype(options.Text1, pictures);

    EXPECT_EQ(options.File1.ListCount(), 1);
    // Neither the start nor the typing may raise a message here, unlike the destination rows,
    // which report a failed write once. The list has to fill all the same.
    EXPECT_TRUE(messages.empty());
}
