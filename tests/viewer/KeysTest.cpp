// Sorting and stepping from the keyboard, through the same handlers as the clicks.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <filesystem>

namespace fs = std::filesystem;

enum class Runs { Next, Previous, SortKeep, SortFamily, Nothing };

struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 scanCode; // the X11 key code; 0 where the test does not care
    bool autoRepeat;
    Runs runs;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeysTest : public FormsTest {
protected:
    // a to d; rows 0 "Keep" and 1 "Family" named, row 2 has a folder but no name; b.jpg on show.
    Form1& StartSorting()
    {
        MakePictures(pictures, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        for (const char* folder : {"keep", "family", "unnamed"})
            fs::create_directories(temp / folder);
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"},
                      {"TextMoveName-1", "Family"}, {"TextMove-1", temp / "family"},
                      {"TextMove-2", temp / "unnamed"}});
        Form1& viewer = StartProgram();
        Click(viewer.CommandSkip);
        Click(viewer.CommandSkip);
        return viewer;
    }
    // A press and its release, delivered where the keyboard focus is.
    static void Press(QWidget* target, const KeyCase& c)
    {
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0, QString(), c.autoRepeat);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, c.scanCode, 0, 0, QString(), c.autoRepeat);
        QApplication::sendEvent(target, &release);
    }
    std::string Picture(const char* name) const { return pictures + "/" + name; }
};

class KeyTableTest : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTableTest, EachKeyRunsItsHandlerOrNothing)
{
    Form1& viewer = StartSorting();
    QWidget* focused = toolkit::NativeWidget(viewer.CommandSkip);
    focused->setFocus();

    Press(focused, GetParam());
    WaitForSorts(viewer);

    const Runs runs = GetParam().runs;
    const char* shown = runs == Runs::Previous ? "a.jpg" : runs == Runs::Nothing ? "b.jpg" : "c.jpg";
    EXPECT_EQ(viewer.Picture1.Tag(), Picture(shown));
    EXPECT_EQ(fs::exists(temp / "keep/b.jpg"), runs == Runs::SortKeep);
    EXPECT_EQ(fs::exists(temp / "family/b.jpg"), runs == Runs::SortFamily);
    EXPECT_TRUE(fs::is_empty(temp / "unnamed"));
    EXPECT_TRUE(messages.empty());
    if (runs == Runs::Nothing)
        EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget() : focused, focused)
            << "the focus moved";
}

static const Qt::KeyboardModifiers kNone = Qt::NoModifier;
static const Qt::KeyboardModifiers kKeypad = Qt::KeypadModifier;

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(
        KeyCase{"Digit1", Qt::Key_1, kNone, 10, false, Runs::SortKeep},
        KeyCase{"Digit2", Qt::Key_2, kNone, 11, false, Runs::SortFamily},
        KeyCase{"DigitWithoutScanCode", Qt::Key_1, kNone, 0, false, Runs::SortKeep},
        KeyCase{"ShiftedTopRow1", Qt::Key_Exclam, Qt::ShiftModifier, 10, false, Runs::SortKeep},
        KeyCase{"UnshiftedTopRow2OnALayoutThatNeedsShift", Qt::Key_Eacute, kNone, 11, false, Runs::SortFamily},
        KeyCase{"KeypadDigit1WithNumLock", Qt::Key_1, kKeypad, 87, false, Runs::SortKeep},
        KeyCase{"KeypadEndWithoutNumLock", Qt::Key_End, kKeypad, 87, false, Runs::Nothing},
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
        KeyCase{"Digit6", Qt::Key_6, kNone, 15, false, Runs::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeysTest, AKeyHeldDownActsOnce)
{
    Form1& viewer = StartSorting();
    QWidget* target = toolkit::NativeWidget(viewer.CommandSkip);
    Press(target, {"", Qt::Key_Right, kNone, 114, false, Runs::Next});
    for (int i = 0; i < 5; ++i)
        Press(target, {"", Qt::Key_Right, kNone, 114, true, Runs::Next});
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
}

TEST_F(KeysTest, DigitsTypedIntoTheOptionsWindowStayText)
{
    Form1& viewer = StartSorting();
    Form2& options = ShowOptions();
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

    Retype(ShowOptions().TextMove[0], "/srv/best");
    EXPECT_EQ(viewer.Command1[0].ToolTipText(), "1 \u2014 /srv/best");
}
