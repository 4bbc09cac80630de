// The five destination rows: their buttons on the viewer, and what is stored of them.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using ::testing::ElementsAre;

class DestinationsTest : public FormsTest {};

TEST_F(DestinationsTest, TheLabelsReadAsTheyStand)
{
    StartProgram();
    Form2& options = Options();
    EXPECT_EQ(options.Frame3.Caption(), "Move Pictures to Location");
    EXPECT_EQ(options.LabelMove[0].Caption(), "Location of Moved Files 1");
    // This caption has no space before its number, unlike the ones around it, and the test holds
    // it to that. Captions count from 1, the arrays from 0.
    EXPECT_EQ(options.LabelMove[1].Caption(), "Location of Moved Files2");
    EXPECT_EQ(options.LabelMove[4].Caption(), "Location of Moved Files 5");
    EXPECT_EQ(options.LabelMoveName[2].Caption(), "Icon Move Name 3");
}

TEST_F(DestinationsTest, TypingANameShowsItsButtonAtOnceAndClearingItHidesIt)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    EXPECT_FALSE(viewer.Command1[2].Visible());

    Type(options.TextMoveName[2], "K");
    EXPECT_TRUE(viewer.Command1[2].Visible());
    EXPECT_EQ(viewer.Command1[2].Caption(), "K");
    EXPECT_EQ(Stored("TextMoveName-2"), "K");

    // Type adds to what the field holds, so "K" and "eep" make "Keep"; caption and store must
    // follow each change.
    Type(options.TextMoveName[2], "eep");
    EXPECT_EQ(viewer.Command1[2].Caption(), "Keep");
    EXPECT_EQ(Stored("TextMoveName-2"), "Keep");

    Retype(options.TextMoveName[2], "");
    EXPECT_FALSE(viewer.Command1[2].Visible());
    // A cleared name is stored as an empty value, which is not the same as "<absent>", the answer
    // for a key that is not in the store.
    EXPECT_EQ(Stored("TextMoveName-2"), "");
}

TEST_F(DestinationsTest, ANameOfBlanksShowsItsButton)
{
    Form1& viewer = StartProgram();
    // Two blanks are not an empty name: the name is not trimmed before deciding whether the button
    // shows.
    Type(ShowOptions().TextMoveName[0], "  ");
    EXPECT_TRUE(viewer.Command1[0].Visible());
}

TEST_F(DestinationsTest, StoredRowsNameTheButtonsAtStartBeforeTheOptionsWindowIsShown)
{
    // Row 0 has both values, row 3 a name alone and row 4 a folder alone. The name decides about
    // the button, so row 4 stays hidden with its default caption although its folder is restored.
    SeedSettings({{"TextMoveName-0", "Keep"}, {"TextMove-0", "/srv/keep"},
                  {"TextMoveName-3", "Bin"}, {"TextMove-4", "/srv/only-a-folder"}});
    Form1& viewer = StartProgram();

    EXPECT_FALSE(Options().Visible());
    EXPECT_TRUE(viewer.Command1[0].Visible());
    EXPECT_EQ(viewer.Command1[0].Caption(), "Keep");
    EXPECT_TRUE(viewer.Command1[3].Visible());
    EXPECT_EQ(viewer.Command1[3].Caption(), "Bin");
    for (int i : {1, 2, 4}) {
        EXPECT_FALSE(viewer.Command1[i].Visible()) << i;
        EXPECT_EQ(viewer.Command1[i].Caption(), "Move") << i;
    }
    EXPECT_EQ(Options().TextMove[4].Text(), "/srv/only-a-folder");
    // Stored values are written back unchanged; absent ones are not written.
    EXPECT_EQ(Stored("TextMove-0"), "/srv/keep");
    EXPECT_EQ(Stored("TextMoveName-1"), "<absent>");
    EXPECT_EQ(Stored("TextMove-3"), "<absent>");
}

// Notes what the destination folders hold at the moment a row's name shows its button.
class FoldersWhenShown : public QObject {
public:
    // Watches the button's native widget from outside, so the order of the restore can be seen
    // without any hook in the forms.
    explicit FoldersWhenShown(const toolkit::CommandButton& button) { toolkit::NativeWidget(button)->installEventFilter(this); }
    std::vector<std::string> seen; // "folder 0|folder 3" at each showing

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt sends ShowToParent when a child widget is shown, even while its window is not on
        // screen, which suits buttons set up during the start.
        if (event->type() == QEvent::ShowToParent) {
            const Form2& options = toolkit::Forms::Get<Form2>();
            seen.push_back(options.TextMove[0].Text() + "|" + options.TextMove[3].Text());
        }
        // Lets the event go on to the button, which has to behave as usual.
        return false;
    }
};

TEST_F(DestinationsTest, StoredRowsAreRestoredInTurnEachNameBeforeItsFolder)
{
    SeedSettings({{"TextMoveName-0", "Keep"}, {"TextMove-0", "/srv/keep"},
                  {"TextMoveName-3", "Bin"}, {"TextMove-3", "/srv/bin"}});
    // The viewer is fetched before the start, so that both filters are in place when the rows are
    // restored.
    Form1& viewer = toolkit::Forms::Get<Form1>();
    const FoldersWhenShown row0(viewer.Command1[0]);
    const FoldersWhenShown row3(viewer.Command1[3]);

    StartProgram();

    // "|" means that both folders were still empty when the first name showed its button. By the
    // second, row 0 has its folder and row 3 does not, which gives the order name 0, folder 0,
    // name 3, folder 3. One entry in each list also means that each button was shown once.
    EXPECT_THAT(row0.seen, ElementsAre("|"));
    EXPECT_THAT(row3.seen, ElementsAre("/srv/keep|"));
    EXPECT_EQ(Options().TextMove[3].Text(), "/srv/bin");
}

TEST_F(DestinationsTest, ClosingTheOptionsWindowKeepsTheButtonsAndTheNextUseRestoresTheRows)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    Type(options.TextMoveName[1], "Family");
    Type(options.TextMove[1], "/srv/family");

    toolkit::NativeWidget(options)->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(viewer.Command1[1].Visible());

    // The form is asked for again here; the reference taken before the close is no longer used.
    EXPECT_EQ(Options().TextMove[1].Text(), "/srv/family");
    EXPECT_EQ(Options().TextMoveName[1].Text(), "Family");
}

TEST_F(DestinationsTest, AStoreThatCannotBeWrittenIsReportedOnceUntilAWriteSucceedsAgain)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    const std::string config = temp / "config";
    std::filesystem::remove_all(config);
    std::ofstream(config) << "x"; // a file where the settings folder should be

    Type(options.TextMove[0], "/srv");
    Type(options.TextMoveName[0], "Keep");
    // Both fields were typed into and several writes failed, but one message stands for them all.
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 is a test for a prefix. The reason after the colon comes from the
    // failure and is left open.
    EXPECT_EQ(messages[0].rfind("Settings could not be saved to " + SettingsFile() + ": ", 0), 0u) << messages[0];
    EXPECT_EQ(options.TextMove[0].Text(), "/srv");
    EXPECT_TRUE(viewer.Command1[0].Visible());

    std::filesystem::remove(config);
    std::filesystem::create_directories(config);
    // These writes succeed, which makes the next failure worth a message again. The text is added
    // to the "/srv" kept in the field, giving "/srv/x".
    Type(options.TextMove[0], "/x");
    EXPECT_EQ(Stored("TextMove-0"), "/srv/x");

    std::filesystem::remove_all(config);
    std::ofstream(config) << "x";
    Type(options.TextMove[0], "y");
    EXPECT_EQ(messages.size(), 2u);
}
