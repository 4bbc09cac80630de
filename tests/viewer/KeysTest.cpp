// Sorting and stepping from the keyboard, through the same handlers as the clicks.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <QTest>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

// Sends keys to the viewer and judges them by their effects: the path in the picture box's Tag,
// the files that appear in the destination folders, and the messages shown. KeysTest gives the
// tests one start, with b.jpg on show, and the parameterised fixtures derive from it to run a
// table of cases each. A case holds the key and the outcome expected, so covering another key
// takes only another row. A sort may finish after the key event returns, so the tests that sort
// call WaitForSorts before they look at the folders.
enum class Runs { Next, Previous, First, Last, SortKeep, SortFamily, Nothing };

struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 scanCode; // the X11 key code; 0 where the test does not care
    // True marks the event as one the keyboard repeats while a key is held, which must run
    // nothing.
    bool autoRepeat;
    // The handler expected to run; the test turns it into a picture name and the folder that
    // should hold b.jpg.
    Runs runs;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Four pictures with b.jpg on show leave room on both sides: Previous and First give a.jpg, Next
// gives c.jpg and Last gives d.jpg, so Next and Last can be told apart. Previous and First cannot,
// as both land on a.jpg.
class KeysTest : public FormsTest {
protected:
    // a to d; rows 0 "Keep" and 1 "Family" named, row 2 has a folder but no name; b.jpg on show.
    Form1& StartSorting()
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        for (const char* folder : {"keep", "family", "unnamed"})
            fs::create_directories(temp / folder);
        // The settings must be stored before StartProgram. Row 2 gets a folder and no name, so a
        // digit that wrongly sorted into it would leave a file in unnamed/.
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"},
                      {"TextMoveName-1", "Family"}, {"TextMove-1", temp / "family"},
                      {"TextMove-2", temp / "unnamed"}});
        Form1& viewer = StartProgram();
        // The first Next shows a.jpg and the second b.jpg.
        Click(viewer.CommandSkip);
        Click(viewer.CommandSkip);
        return viewer;
    }
    // A press and its release, delivered where the keyboard focus is.
    static void Press(QWidget* target, const KeyCase& c)
    {
        // The events are built by hand because QTest::keyClick offers no way to set the native
        // scan code or the auto-repeat flag, and the cases depend on both. sendEvent delivers at
        // once, so the handler has been called when Press returns.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0, QString(), c.autoRepeat);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, c.scanCode, 0, 0, QString(), c.autoRepeat);
        QApplication::sendEvent(target, &release);
    }
    std::string Picture(const char* name) const { return pictures + "/" + name; }
};

class KeyTableTest : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

// Runs one row of the table from the common start. Every outcome is checked each time, so a key
// that runs two handlers fails as surely as one that runs none.
TEST_P(KeyTableTest, EachKeyRunsItsHandlerOrNothing)
{
    Form1& viewer = StartSorting();
    QWidget* focused = toolkit::NativeWidget(viewer.CommandSkip);
    focused->setFocus();

    Press(focused, GetParam());
    WaitForSorts(viewer);

    const Runs runs = GetParam().runs;
    // Next and both sorts end on c.jpg, because a sort shows the following picture once it has
    // taken b.jpg. The two folder checks below then tell a sort from a plain step.
    const char* shown = runs == Runs::Previous || runs == Runs::First ? "a.jpg"
                        : runs == Runs::Last                          ? "d.jpg"
                        : runs == Runs::Nothing                       ? "b.jpg"
                                                                      : "c.jpg";
    EXPECT_EQ(viewer.Picture1.Tag(), Picture(shown));
    EXPECT_EQ(fs::exists(temp / "keep/b.jpg"), runs == Runs::SortKeep);
    EXPECT_EQ(fs::exists(temp / "family/b.jpg"), runs == Runs::SortFamily);
    EXPECT_TRUE(fs::is_empty(temp / "unnamed"));
    EXPECT_TRUE(messages.empty());
    // A key that runs nothing must not be used by Qt to move the focus either, as an arrow key
    // between buttons would be. Without an active window focusWidget() is null, and the comparison
    // then falls back to the expected widget and passes.
    if (runs == Runs::Nothing)
        EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget() : focused, focused)
            << "the focus moved";
}

static const Qt::KeyboardModifiers kNone = Qt::NoModifier;
static const Qt::KeyboardModifiers kKeypad = Qt::KeypadModifier;

// Several rows differ in one field only, to pin down which field decides. Scan code 87 is sent
// with Key_1 and with Key_End: the first sorts into Keep, the second goes to the last picture.
// Key_Exclam with scan code 10 still counts as digit 1, while Key_1 with scan code 0 works by its
// key alone. Shift is accepted on the arrows; Control, Alt and Meta turn a key off.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(
        KeyCase{"Digit1", Qt::Key_1, kNone, 10, false, Runs::SortKeep},
        KeyCase{"Digit2", Qt::Key_2, kNone, 11, false, Runs::SortFamily},
        KeyCase{"DigitWithoutScanCode", Qt::Key_1, kNone, 0, false, Runs::SortKeep},
        KeyCase{"ShiftedTopRow1", Qt::Key_Exclam, Qt::ShiftModifier, 10, false, Runs::SortKeep},
        KeyCase{"UnshiftedTopRow2OnALayoutThatNeedsShift", Qt::Key_Eacute, kNone, 11, false, Runs::SortFamily},
        KeyCase{"KeypadDigit1WithNumLock", Qt::Key_1, kKeypad, 87, false, Runs::SortKeep},
        KeyCase{"KeypadEndWithoutNumLock", Qt::Key_End, kKeypad, 87, false, Runs::Last},
        KeyCase{"KeypadRightWithoutNumLock", Qt::Key_Right, kKeypad, 85, false, Runs::Next},
        KeyCase{"KeypadPageUpWithoutNumLock", Qt::Key_PageUp, kKeypad, 81, false, Runs::Previous},
        KeyCase{"RightArrow", Qt::Key_Right, kNone, 114, false, Runs::Next},
        KeyCase{"PageDown", Qt::Key_PageDown, kNone, 117, false, Runs::Next},
        KeyCase{"LeftArrow", Qt::Key_Left, kNone, 113, false, Runs::Previous},
        KeyCase{"PageUp", Qt::Key_PageUp, kNone, 112, false, Runs::Previous},
        KeyCase{"ShiftRight", Qt::Key_Right, Qt::ShiftModifier, 114, false, Runs::Next},
        KeyCase{"ControlRight", Qt::Key_Right, Qt::ControlModifier, 114, false, Runs::Nothing},
        KeyCase{"AltDigit1", Qt::Key_1, Qt::AltModifier, 10, false, Runs::Nothing},
        KeyCase{"MetaDigit2", Qt::Key_2, Qt::MetaModifier, 11, false, Runs::Nothing},
        KeyCase{"AutoRepeatedRight", Qt::Key_Right, kNone, 114, true, Runs::Nothing},
        KeyCase{"AutoRepeatedDigit1", Qt::Key_1, kNone, 10, true, Runs::Nothing},
        KeyCase{"DigitOfARowWithoutName", Qt::Key_3, kNone, 12, false, Runs::Nothing},
        KeyCase{"Digit6", Qt::Key_6, kNone, 15, false, Runs::Nothing},
        KeyCase{"Space", Qt::Key_Space, kNone, 65, false, Runs::Next},
        KeyCase{"ShiftSpace", Qt::Key_Space, Qt::ShiftModifier, 65, false, Runs::Previous},
        KeyCase{"ControlSpace", Qt::Key_Space, Qt::ControlModifier, 65, false, Runs::Nothing},
        KeyCase{"AutoRepeatedSpace", Qt::Key_Space, kNone, 65, true, Runs::Nothing},
        KeyCase{"Home", Qt::Key_Home, kNone, 110, false, Runs::First},
        KeyCase{"End", Qt::Key_End, kNone, 115, false, Runs::Last},
        KeyCase{"ControlEnd", Qt::Key_End, Qt::ControlModifier, 115, false, Runs::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeysTest, AKeyHeldDownActsOnce)
{
    Form1& viewer = StartSorting();
    QWidget* target = toolkit::NativeWidget(viewer.CommandSkip);
    // Press reads only the key fields of the case, so the name stays empty and the expected
    // outcome here has no effect.
    Press(target, {"", Qt::Key_Right, kNone, 114, false, Runs::Next});
    for (int i = 0; i < 5; ++i)
        Press(target, {"", Qt::Key_Right, kNone, 114, true, Runs::Next});
    // One step from b.jpg gives c.jpg. Had the five repeats counted, the viewer would have run on
    // to d.jpg.
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(KeysTest, DigitsTypedIntoTheOptionsWindowStayText)
{
    Form1& viewer = StartSorting();
    Form2& options = ShowOptions();
    // The text goes in after the existing "Keep". As sorting keys, 1 and 2 would have copied b.jpg
    // and moved the viewer on, which the last two checks rule out.
    Type(options.TextMoveName[0], "12");
    EXPECT_EQ(options.TextMoveName[0].Text(), "Keep12");
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
}

TEST_F(KeysTest, TheLastPictureSortedByKeySaysPictureNotFoundAsAClickDoes)
{
    Form1& viewer = StartSorting();
    Click(viewer.CommandSkip);
    Click(viewer.CommandSkip); // d.jpg, the last
    // Sent to the picture box rather than a button, so the key has to work with that widget as its
    // target too. The copy must be made although no picture follows; only then comes the message.
    Press(toolkit::NativeWidget(viewer.Picture1), {"", Qt::Key_2, kNone, 11, false, Runs::SortFamily});
    WaitForSorts(viewer);
    EXPECT_TRUE(fs::exists(temp / "family/d.jpg"));
    EXPECT_EQ(messages, std::vector<std::string>{"Picture not found"});
}

TEST_F(KeysTest, TooltipsNameTheKeyAndTheFolderAsTheRowChanges)
{
    Form1& viewer = StartSorting();
    EXPECT_EQ(viewer.Command1[0].ToolTipText(), "1 \u2014 " + temp.str() + "/keep");
    EXPECT_EQ(viewer.Command1[1].ToolTipText(), "2 \u2014 " + temp.str() + "/family");
    EXPECT_EQ(viewer.CommandSkip.ToolTipText(), "Next (Right arrow, Page Down)");
    EXPECT_EQ(viewer.Command2.ToolTipText(), "Previous (Left arrow, Page Up)");

    // Only the text in the Options window changes here; the tooltip must follow without a restart.
    // The digit in front belongs to the row and stays.
    Retype(ShowOptions().TextMove[0], "/srv/best");
    EXPECT_EQ(viewer.Command1[0].ToolTipText(), "1 \u2014 /srv/best");
}

// Space is Next wherever the focus stands, and the button that has it is never pressed.
enum class FocusOn { ASortingButtonClicked, MenuThenOk, PreviousButton, TheFileNameField };

// Each case sets up a widget that would react to Space by itself, or the picture box, and states
// which picture Space should bring.
struct SpaceCase {
    const char* name;
    FocusOn focus;
    Qt::KeyboardModifiers modifiers;
    const char* shown; // after the Space
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class SpaceTest : public KeysTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceTest, SpaceStepsAndNeverPressesTheFocusedButton)
{
    Form1& viewer = StartSorting(); // b.jpg on show
    const SpaceCase& c = GetParam();
    QWidget* focused = nullptr;
    switch (c.focus) {
    case FocusOn::ASortingButtonClicked:
        // This sort changes the starting point of its cases: from c.jpg, Space goes on to d.jpg
        // and Shift+Space back to b.jpg.
        Click(viewer.Command1[1]); // b.jpg into Family, c.jpg on show
        WaitForSorts(viewer);
        focused = toolkit::NativeWidget(viewer.Command1[1]);
        break;
    case FocusOn::MenuThenOk:
        Click(viewer.Command3);
        Click(Options().Command1); // the next Next shows the first entry
        focused = toolkit::NativeWidget(viewer.Command3);
        break;
    case FocusOn::PreviousButton: focused = toolkit::NativeWidget(viewer.Command2); break;
    case FocusOn::TheFileNameField: focused = toolkit::NativeWidget(viewer.Picture1); break;
    }
    focused->setFocus(); // as the click leaves it on a desktop
    // b.jpg is in Family already in the cases that clicked the sorting button and absent in the
    // others, so the state is noted here and must be the same after the key.
    const bool sortedBefore = fs::exists(temp / "family/b.jpg");

    QTest::keyClick(focused, Qt::Key_Space, c.modifiers);
    WaitForSorts(viewer);

    EXPECT_EQ(viewer.Picture1.Tag(), Picture(c.shown));
    // With c.jpg on show, a Space that reached the focused sorting button would have copied it
    // here.
    EXPECT_EQ(fs::exists(temp / "family/c.jpg"), false) << "Space pressed the sorting button";
    EXPECT_EQ(fs::exists(temp / "family/b.jpg"), sortedBefore);
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    EXPECT_FALSE(Options().Visible()) << "Space pressed Menu";
    EXPECT_TRUE(messages.empty());
}

// After Menu and OK the next step starts the list again, so Space shows a.jpg there and c.jpg in
// the cases that begin on b.jpg.
INSTANTIATE_TEST_SUITE_P(
    Focus, SpaceTest,
    ::testing::Values(SpaceCase{"AfterAClickOnASortingButton", FocusOn::ASortingButtonClicked, kNone, "d.jpg"},
                      SpaceCase{"ShiftAfterAClickOnASortingButton", FocusOn::ASortingButtonClicked,
                                Qt::ShiftModifier, "b.jpg"},
                      SpaceCase{"AfterMenuThenOk", FocusOn::MenuThenOk, kNone, "a.jpg"},
                      SpaceCase{"OnThePreviousButton", FocusOn::PreviousButton, kNone, "c.jpg"},
                      SpaceCase{"ShiftOnThePreviousButton", FocusOn::PreviousButton, Qt::ShiftModifier, "a.jpg"},
                      SpaceCase{"OnThePictureBox", FocusOn::TheFileNameField, kNone, "c.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// U: the next entry that no named destination holds by name and size.
struct UnsortedCase {
    const char* name;
    // A folder may be any of the three under temp. The picture "other size" is no file name but a
    // marker that the test turns into a different c.jpg.
    std::vector<std::pair<const char*, const char*>> held; // destination folder, picture copied there
    const char* shown;                                     // after U; b.jpg on show before
    // The line expected over the picture, empty when a picture was found.
    const char* line;
};

void PrintTo(const UnsortedCase& c, std::ostream* os) { *os << c.name; }

class UnsortedTest : public KeysTest, public ::testing::WithParamInterface<UnsortedCase> {};

TEST_P(UnsortedTest, UShowsTheNextPictureNoDestinationHolds)
{
    Form1& viewer = StartSorting();
    for (const auto& [folder, picture] : GetParam().held) {
        // Writes a 10 by 10 white picture under the name c.jpg: the name matches and the size does
        // not, so it must not count as c.jpg already sorted.
        if (std::string(picture) == "other size")
            MakePicture(temp / (std::string(folder) + "/c.jpg"), 10, 10, Qt::white);
        else
            fs::copy_file(Picture(picture), temp / (std::string(folder) + "/" + picture));
    }
    QTest::keyClick(toolkit::NativeWidget(viewer.Command1[0]), Qt::Key_U);
    WaitForSorts(viewer);
    // The picture is awaited because the search may end after the key event has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.Tag() == Picture(GetParam().shown); }, 5000))
        << viewer.Picture1.Tag();
    EXPECT_EQ(viewer.Picture1.OverlayLine(), GetParam().line);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Held, UnsortedTest,
    ::testing::Values(
        UnsortedCase{"NoneSortedGivesTheNext", {}, "c.jpg", ""},
        UnsortedCase{"SkipsWhatADestinationHolds", {{"keep", "c.jpg"}}, "d.jpg", ""},
        UnsortedCase{"SkipsWhatAnyDestinationHolds", {{"family", "c.jpg"}}, "d.jpg", ""},
        UnsortedCase{"PicturesBeforeTheOneOnShowDoNotCount", {{"keep", "c.jpg"}, {"family", "a.jpg"}}, "d.jpg", ""},
        UnsortedCase{"ARowWithoutNameHoldsNothing", {{"unnamed", "c.jpg"}}, "c.jpg", ""},
        UnsortedCase{"AFileOfAnotherSizeIsNotThePicture", {{"keep", "other size"}}, "c.jpg", ""},
        UnsortedCase{"PastTheLastSaysSo", {{"keep", "c.jpg"}, {"family", "d.jpg"}}, "b.jpg",
                     "No picture left to sort"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys over the picture box: any key but a modifier alone closes them, and does nothing else.
struct HelpCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpTest : public KeysTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpTest, TheKeysShowOverThePictureUntilAnyKey)
{
    Form1& viewer = StartSorting();
    QWidget* focused = toolkit::NativeWidget(viewer.CommandSkip);
    QTest::keyClick(focused, GetParam().key, GetParam().modifiers);
    const std::vector<std::string> lines = viewer.Picture1.PanelLines();
    // A tab parts the keys from what they do, so these strings must match the panel's lines
    // exactly.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "F1, ?\tThese keys"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Right, Page Down, Space\tNext"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Z, double-click\tZoom to 100 % at the pointer, and back"),
              lines.end());

    // Shift has to be ignored by itself, or the first half of a combination such as Shift+/ would
    // already close the panel.
    QTest::keyClick(focused, Qt::Key_Shift);
    EXPECT_FALSE(viewer.Picture1.PanelLines().empty()) << "Shift alone closed the keys";
    // Key 1 would normally copy b.jpg to keep/ and show c.jpg. Here it is used up by closing the
    // panel, and the Right that follows shows that keys act again.
    QTest::keyClick(focused, Qt::Key_1);
    WaitForSorts(viewer);
    EXPECT_TRUE(viewer.Picture1.PanelLines().empty());
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg")) << "the closing key acted too";
    EXPECT_TRUE(fs::is_empty(temp / "keep"));
    QTest::keyClick(focused, Qt::Key_Right);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Openers, HelpTest,
                         ::testing::Values(HelpCase{"F1", Qt::Key_F1, kNone},
                                           HelpCase{"QuestionMark", Qt::Key_Question, Qt::ShiftModifier}),
                         [](const auto& info) { return std::string(info.param.name); });
