// Sorting that forgives: Move Files, undo with Ctrl+Z and Backspace, keeping
// both on a name clash, and the line that says what just happened.

#include "tests/viewer/SortFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
namespace fs = std::filesystem;

// Sorts pictures by clicking the first destination button, then checks the bytes on disk, the
// list, the picture on show and the line over it, before and after undo. MoveUndoTest starts from
// four pictures with b.jpg on show, and the two parameterised fixtures build on it for a
// destination that already holds files. The tests compare contents with "original", the bytes of
// b.jpg, so a file that merely has the right name does not pass. A sort ends after its click
// returns, so WaitForSorts comes before the disk is read.
class MoveUndoTest : public SortFixture {
protected:
    // a to d; row 0 "Keep" into keep/; b.jpg on show, copying or moving.
    Form1& StartSorting(bool move)
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        fs::create_directories(temp / "keep");
        // The keep/ folder is made before this call, so the tests can place clashing files in it
        // before the first sort.
        return StartOnB(move, temp / "keep");
    }
    // Reads the names from the Options window's File1, the list that the viewer steps through, so
    // a moved picture has to vanish from it as well as from the disk.
    std::vector<std::string> Listed()
    {
        std::vector<std::string> names;
        for (int i = 0; i < Options().File1.ListCount(); ++i)
            names.push_back(Options().File1.List(i));
        return names;
    }
};

TEST_F(MoveUndoTest, MoveFilesMovesThePictureAndShowsTheOneThatFollowed)
{
    Form1& viewer = StartSorting(true);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
    EXPECT_FALSE(fs::exists(Picture("b.jpg")));
    EXPECT_THAT(Listed(), ElementsAre("a.jpg", "c.jpg", "d.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    // The index stays at 1 while the picture changes: with b.jpg gone, c.jpg slides from place 2
    // into place 1. Adding one as after a copy would skip c.jpg.
    EXPECT_EQ(PictureIndex, 1);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg moved to Keep");
}

TEST_F(MoveUndoTest, MovingEveryPictureInTurnSkipsNoneAndEndsWithPictureNotFound)
{
    Form1& viewer = StartSorting(true);
    // Next goes to the index plus one, so -1 brings a.jpg at place 0.
    PictureIndex = -1;
    Click(viewer.CommandSkip); // a.jpg

    for (int i = 0; i < 4; ++i)
        Click(viewer.Command1[0]);
        WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("Picture not found"));
    EXPECT_TRUE(fs::is_empty(pictures));
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        EXPECT_TRUE(fs::exists(Kept(name))) << name;
}

TEST_F(MoveUndoTest, MovingIntoThePicturesOwnFolderRemovesNothing)
{
    Form1& viewer = StartSorting(true);
    // Source and destination are now the same folder, so the picture is its own twin there. A move
    // that removed the source after finding the twin would destroy the only copy.
    Retype(Options().TextMove[0], pictures);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg already in Keep");
    // There is no file to bring back, yet undo still takes the step back, from c.jpg to b.jpg.
    Backspace(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    EXPECT_THAT(Listed(), ElementsAre("a.jpg", "b.jpg", "c.jpg", "d.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

TEST_F(MoveUndoTest, CopyFilesStaysTheDefaultAndIsNotStored)
{
    Form1& viewer = StartSorting(true);
    // Closing the window drops the Move Files choice that StartSorting made. The pending events
    // are run so that the closing is finished before the sort reads the choice from the window.
    toolkit::NativeWidget(Options())->close();
    QCoreApplication::processEvents();

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_TRUE(Options().Option5.Value());
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original) << "a re-created Options window copies again";
    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
}

TEST_F(MoveUndoTest, CtrlZUndoesAMoveAndShowsThePictureAgainAtItsPlace)
{
    Form1& viewer = StartSorting(true);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    CtrlZ(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    EXPECT_THAT(Listed(), ElementsAre("a.jpg", "b.jpg", "c.jpg", "d.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    // The picture returns to its sorted place, a.jpg at 0 and b.jpg at 1, and not to the end of
    // the list. Next must therefore lead to c.jpg again.
    EXPECT_EQ(PictureIndex, 1);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Undone: b.jpg back from Keep");
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(MoveUndoTest, BackspaceUndoesOneSortAfterAnotherBackToTheFirst)
{
    // Copying leaves the list whole, so the places stay fixed: after sorting b.jpg at 1 and c.jpg
    // at 2, the viewer stands on d.jpg at 3.
    Form1& viewer = StartSorting(false);
    Click(viewer.Command1[0]); // b.jpg
    WaitForSorts(viewer);
    Click(viewer.Command1[0]); // c.jpg
    WaitForSorts(viewer);

    // The latest sort goes first. c.jpg leaves keep/ and the viewer returns to place 2, while the
    // copy of b.jpg waits for the second undo.
    Backspace(viewer);
    EXPECT_FALSE(fs::exists(Kept("c.jpg")));
    EXPECT_TRUE(fs::exists(Kept("b.jpg")));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(PictureIndex, 2);

    Backspace(viewer);
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));

    // Both sorts are taken back by now. An undo with nothing left must report it in the line,
    // without a message box and without touching a file.
    Backspace(viewer);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Nothing to undo");
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
}

TEST_F(MoveUndoTest, OnlyCtrlZAndPlainBackspaceUndoAndAKeyHeldDownUndoesOnce)
{
    Form1& viewer = StartSorting(false);
    // Two sorts are made, so that a second undo would have something to remove and could be
    // noticed.
    Click(viewer.Command1[0]); // b.jpg
    WaitForSorts(viewer);
    Click(viewer.Command1[0]); // c.jpg
    WaitForSorts(viewer);

    // Each of these is one modifier away from an undo key. If any of them undid a sort, the copy
    // of c.jpg, the latest one, would be gone.
    Press(viewer, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, 52);
    Press(viewer, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier, 52);
    Press(viewer, Qt::Key_Z, Qt::NoModifier, 52);
    Press(viewer, Qt::Key_Backspace, Qt::AltModifier, 22);
    Press(viewer, Qt::Key_Backspace, Qt::ControlModifier, 22);
    EXPECT_TRUE(fs::exists(Kept("c.jpg"))) << "a key that is not undo took a sort back";

    Backspace(viewer);
    // The last argument marks the press as an automatic repeat, as the keyboard sends while
    // Backspace is held. It follows a real Backspace that has taken back c.jpg, so acting on it
    // would remove b.jpg too.
    QKeyEvent held(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, 22, 0, 0, QString(), true);
    QApplication::sendEvent(toolkit::NativeWidget(viewer.Picture1), &held);

    EXPECT_FALSE(fs::exists(Kept("c.jpg")));
    EXPECT_TRUE(fs::exists(Kept("b.jpg"))) << "a key held down undid twice";
}

TEST_F(MoveUndoTest, UndoOfACopyThatChangedRemovesNothingAndSaysWhy)
{
    Form1& viewer = StartSorting(false);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    // Same name, other contents: undo may only delete what the sort wrote, so it has to look at
    // the file and not just at the path.
    fs::remove(Kept("b.jpg"));
    std::ofstream(Kept("b.jpg"), std::ios::binary) << "the user's own edit";

    CtrlZ(viewer);

    EXPECT_THAT(messages, ElementsAre("Nothing removed: " + Kept("b.jpg") + " is no longer the file this sort wrote"));
    EXPECT_EQ(ReadFile(Kept("b.jpg")), "the user's own edit");
    // A refused undo does not step back either; the viewer stays on c.jpg, where the sort left it.
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(MoveUndoTest, UndoOfAMoveWhoseNameIsTakenAgainMovesNothing)
{
    Form1& viewer = StartSorting(true);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    // The place the moved picture came from is taken again. Moving it back would overwrite the new
    // file, so both must stay as they are.
    std::ofstream(Picture("b.jpg"), std::ios::binary) << "a new b";

    CtrlZ(viewer);

    EXPECT_THAT(messages, ElementsAre("Nothing moved back: a file named b.jpg is in " + pictures + " again"));
    EXPECT_EQ(ReadFile(Picture("b.jpg")), "a new b");
    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
}

TEST_F(MoveUndoTest, UndoOfASortThatFoundItsTwinThereRemovesNothing)
{
    Form1& viewer = StartSorting(false);
    // The twin is there before the sort, so the sort writes nothing and undo has nothing to
    // delete; it only returns to b.jpg. Deleting keep/b.jpg would remove a file the sort did not
    // make.
    fs::copy_file(Picture("b.jpg"), Kept("b.jpg"));

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg already in Keep");
    Backspace(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

// A different file of the same name in the destination.
struct ClashCase {
    const char* name;
    bool move;
    // The button the message box returns when the viewer asks whether to keep both.
    int answer;
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class NameClashTest : public MoveUndoTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(NameClashTest, AClashAsksToKeepBothAndUndoTakesItBack)
{
    const ClashCase& c = GetParam();
    Form1& viewer = StartSorting(c.move);
    // Both "b.jpg" and "b (2).jpg" are taken by other contents, so the first free name is "b
    // (3).jpg", the one the question must offer.
    std::ofstream(Kept("b.jpg"), std::ios::binary) << "someone else's b";
    std::ofstream(Kept("b (2).jpg"), std::ios::binary) << "an earlier second b";
    answer = c.answer;

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("A different b.jpg is already in " + temp / "keep"
                                      + ". Keep both, naming this one b (3).jpg?"));
    EXPECT_EQ(ReadFile(Kept("b.jpg")), "someone else's b");
    EXPECT_EQ(ReadFile(Kept("b (2).jpg")), "an earlier second b");
    // Without a Yes nothing may happen, whether copying or moving: no new file, the source in
    // place, and no step to the next picture.
    if (c.answer != toolkit::vbYes) {
        EXPECT_FALSE(fs::exists(Kept("b (3).jpg")));
        EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
        EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
        return;
    }
    EXPECT_EQ(ReadFile(Kept("b (3).jpg")), original);
    // The source stays after a copy and is gone after a move.
    EXPECT_EQ(fs::exists(Picture("b.jpg")), !c.move);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg kept as b (3).jpg in Keep");

    // Undo has to remember the name actually used: it removes or moves back "b (3).jpg" and leaves
    // the two files that were there before.
    CtrlZ(viewer);

    EXPECT_FALSE(fs::exists(Kept("b (3).jpg")));
    EXPECT_EQ(ReadFile(Kept("b.jpg")), "someone else's b");
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

// Copy and move are each run with both answers, since only the Yes cases reach the undo part of
// the test.
INSTANTIATE_TEST_SUITE_P(Clashes, NameClashTest,
                         ::testing::Values(ClashCase{"CopyYes", false, toolkit::vbYes},
                                           ClashCase{"MoveYes", true, toolkit::vbYes},
                                           ClashCase{"CopyNo", false, toolkit::vbNo},
                                           ClashCase{"MoveNo", true, toolkit::vbNo}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line stands over the picture at the foot of the box; the picture
// itself, and what a sort would copy, never holds it.
TEST_F(MoveUndoTest, WhatJustHappenedIsDrawnOverTheFootOfTheBoxUntilTheNextPass)
{
    // Plain red pictures make the drawing easy to judge: a pixel in the box that is not red
    // belongs to something drawn over the picture.
    MakePicture(pictures + "/a.jpg", 2000, 1500, Qt::red);
    MakePicture(pictures + "/b.jpg", 2000, 1500, Qt::red);
    MakePicture(pictures + "/c.jpg", 2000, 1500, Qt::red);
    fs::create_directories(temp / "keep");
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    // Next goes on from place 0 to place 1, so the run starts on b.jpg without showing a.jpg
    // first.
    PictureIndex = 0;
    Click(viewer.CommandSkip);

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    ASSERT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
    const QImage shown = Shown(viewer.Picture1);
    // Three rows above the bottom edge lies within the band. Near the right edge red must fall
    // below 128, while the middle of the box at row 10 must still be red.
    const int foot = shown.height() - 3;
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2, 10), Qt::red));
    EXPECT_LT(shown.pixelColor(shown.width() - 4, foot).red(), 128) << "no band at the foot";
    EXPECT_EQ(viewer.Picture1.PrintedText(), "") << "the line is not printed into the box";

    // Taken away without a new pass, the picture under it is whole.
    viewer.Picture1.ClearOverlayLine();
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(shown.width() - 4, foot), Qt::red));

    Click(viewer.Command1[0]); // c.jpg, the last: no pass follows the sort
    WaitForSorts(viewer);
    ASSERT_EQ(viewer.Picture1.OverlayLine(), "c.jpg copied to Keep");
    Click(viewer.Command2); // Previous: a pass
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "");
}

TEST_F(MoveUndoTest, WhatJustHappenedGoesByItselfAfterAboutTwoSeconds)
{
    Form1& viewer = StartSorting(false);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    ASSERT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
    // With the second already waited, the line must stay for at least one second and be gone
    // within about five. The wide limits keep a slow machine from failing the test.
    QTest::qWait(1000);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep") << "gone too soon";
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.OverlayLine().empty(); }, 4000));
}

// What an earlier keep both left: the same bytes under "b (k).jpg" count as
// done, nothing asked and nothing written; other bytes under every such name ask as before.
struct EarlierCopyCase {
    const char* name;
    bool move;
    // The flag chooses the contents: true copies b.jpg, false writes as many bytes as b.jpg has,
    // all of them different filler, so size alone cannot settle the comparison.
    std::vector<std::pair<const char*, bool>> numbered; // "b (k).jpg", and whether it holds b's bytes
    const char* line;     // empty: the question comes
    const char* asksFor;  // the name the question offers
};

void PrintTo(const EarlierCopyCase& c, std::ostream* os) { *os << c.name; }

class EarlierCopyTest : public MoveUndoTest, public ::testing::WithParamInterface<EarlierCopyCase> {};

// b.jpg in keep/ always holds other contents, so the plain name never settles the matter and the
// sort has to look through the numbered names.
TEST_P(EarlierCopyTest, TheSameBytesUnderANumberedNameCountAsDone)
{
    const EarlierCopyCase& c = GetParam();
    Form1& viewer = StartSorting(c.move);
    std::ofstream(Kept("b.jpg"), std::ios::binary) << "someone else's b";
    for (const auto& [name, same] : c.numbered) {
        if (same)
            fs::copy_file(Picture("b.jpg"), Kept(name));
        else
            std::ofstream(Kept(name), std::ios::binary) << std::string(original.size(), 'x'); // same size, other bytes
    }
    // Where the question does come, No keeps the folder as it was prepared.
    answer = toolkit::vbNo;
    // A folder's time changes when an entry is added or removed. It is read after the files are
    // laid out, so an equal time after the sort shows that no entry was written, not even a
    // temporary one.
    const auto before = fs::last_write_time(temp / "keep");

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    // An empty line marks the cases in which no copy should be found, and the test ends here for
    // them after checking the question.
    if (!*c.line) {
        EXPECT_THAT(messages, ElementsAre("A different b.jpg is already in " + temp / "keep"
                                          + ". Keep both, naming this one " + c.asksFor + "?"));
        EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
        return;
    }
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(viewer.Picture1.OverlayLine(), c.line);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(fs::last_write_time(temp / "keep"), before) << "something was written";
    EXPECT_EQ(ReadFile(Kept("b.jpg")), "someone else's b");
    // Finding the copy completes a move too: the source goes, though nothing was written to keep/.
    EXPECT_EQ(fs::exists(Picture("b.jpg")), !c.move);

    CtrlZ(viewer); // nothing was written there, so nothing there goes
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    for (const auto& [name, same] : c.numbered)
        EXPECT_TRUE(fs::exists(Kept(name))) << name;
}

// "b (7).jpg" is found although 2 to 6 are missing, so the search may not stop at the first gap.
// In the last case the bytes match, but "b (2) old.jpg" and "b (x).jpg" do not have the numbered
// form, so the viewer asks and offers the free name "b (2).jpg". With "b (2).jpg" taken by other
// bytes it offers "b (3).jpg".
INSTANTIATE_TEST_SUITE_P(
    Numbered, EarlierCopyTest,
    ::testing::Values(
        EarlierCopyCase{"CopyFindsItUnderTwo", false, {{"b (2).jpg", true}}, "b.jpg already in Keep as b (2).jpg", ""},
        EarlierCopyCase{"MoveFindsItUnderTwo", true, {{"b (2).jpg", true}},
                        "b.jpg moved to Keep (already there as b (2).jpg)", ""},
        EarlierCopyCase{"PastOtherBytesUnderTwo", false, {{"b (2).jpg", false}, {"b (3).jpg", true}},
                        "b.jpg already in Keep as b (3).jpg", ""},
        EarlierCopyCase{"PastAGapInTheNumbers", false, {{"b (7).jpg", true}}, "b.jpg already in Keep as b (7).jpg", ""},
        EarlierCopyCase{"OtherBytesOnlyAsk", false, {{"b (2).jpg", false}}, "", "b (3).jpg"},
        EarlierCopyCase{"ANameThatIsNotNumberedIsNotACopy", false, {{"b (2) old.jpg", true}, {"b (x).jpg", true}}, "",
                        "b (2).jpg"}),
    [](const auto& info) { return std::string(info.param.name); });
