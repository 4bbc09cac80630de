#pragma once
// Drives the program's real windows headless: a fresh picture folder and
// settings store per test, message boxes answered through the layer's hook.

#include "tests/support/TempDir.h"
#include "toolkit/Controls.h"
#include "toolkit/ListControls.h"
#include "toolkit/MsgBox.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

class Form1;
class Form2;

namespace toolkit {
class Form;
class PictureBox;
class TextBox;
}

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes the settings file as an earlier run would have left it.
    void SeedSettings(const std::map<std::string, std::string>& values);
    /// A stored value as a later run would read it; "<absent>" when never written.
    std::string Stored(const std::string& key) const;
    std::string SettingsFile() const;

    /// Starts the program as main does: the viewer is created and shown.
    Form1& StartProgram();
    Form2& Options();
    /// "Menu": the Options window is shown.
    Form2& ShowOptions();

    /// Lets the event loop run until every folder asked for has answered and its lists show it.
    static void Settle();
    /// A left click in the middle of a control, through the real widget.
    static void Click(const toolkit::Control& control);
    /// A click on the file list's entry at row.
    static void ClickEntry(const toolkit::FileListBox& list, int row);
    static void Type(const toolkit::TextBox& box, const std::string& text);
    /// Replaces a text box's text as a user would: select all, type.
    static void Retype(const toolkit::TextBox& box, const std::string& text);
    static void ResizeOuter(toolkit::Form& form, int widthPixels, int heightPixels);
    /// Lets the event loop run until every sort clicked in viewer has run and
    /// the viewer has taken in its outcome, and the title's marks are in.
    static void WaitForSorts(Form1& viewer);

    /// Waits until the picture named on show has its pixels in the box; false after a few seconds.
    static bool WaitForPixels(const toolkit::PictureBox& box);
    /// What the picture box shows once its pixels are in, its border left out.
    static QImage Shown(const toolkit::PictureBox& box);

    /// A picture file of one colour, or of four quadrant colours when quadrants is set.
    static void MakePicture(const std::string& path, int width, int height, QColor color,
                            bool quadrants = false);
    /// Pictures named names in folder, each with its own colour from Colour(i).
    void MakePictures(const std::string& folder, const std::vector<std::string>& names);
    static QColor Colour(int i);

    testsupport::TempDir temp;
    std::string pictures; ///< a folder of the temp dir, made by SetUp
    std::vector<std::string> messages;
    int answer = toolkit::vbOK;
    int ended = 0;
};

/// One control as its window is designed: its container ("window" or a frame's
/// name), place and size in twips, caption or text at creation (nullptr: it has
/// none), font and visibility.
struct DesignedControl {
    enum class Font { WindowDefault, Verdana };
    const char* name;
    const char* container;
    double left, top, width, height;
    const char* caption;
    Font font;
    bool visible = true;
};

void PrintTo(const DesignedControl& row, std::ostream* os);
/// A name fit for a test: "TextMove(3)" gives "TextMoveIndex3".
std::string DesignedName(const DesignedControl& row);

/// A window's controls by their names, array elements as "Name(i)".
using ControlsByName = std::map<std::string, const toolkit::Control*>;

/// Checks the control named in row against it: container, place, size, caption, font, visibility.
void ExpectAsDesigned(const toolkit::Form& form, const ControlsByName& controls, const DesignedControl& row);

/// True when two colours are within a few levels of each other (compression, scaling).
bool Near(QColor a, QColor b, int tolerance = 12);
