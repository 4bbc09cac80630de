/*
 * Lays out the options window, connects its controls to handlers and keeps the picture folder, the
 * pattern and the five destinations in the settings store. The constructor places and connects the
 * controls; Form_Load later fills the fields from the store, and the change handlers write edits
 * back and pass them on to the file list and the viewer, Form1. PictureIndex is shared with the
 * viewer and says where it goes on in the list. The caption of Command2 doubles as the window's
 * state, full or compact, and three methods go by it.
 */
#include "options/Form2.h"

#include "app/State.h"
#include "files/Settings.h"
#include "toolkit/Application.h"
#include "toolkit/MsgBox.h"
#include "viewer/Form1.h"
#include "winhelpers/Module1.h"

#include <string>

using toolkit::Forms;

static const char* const kSection = "pathData";
static const char* const kFieldFont = "Verdana";
static const double kFieldPoints = 8.25;

// Keys count from 0 while the captions count from 1: the third destination is stored under
// TextMoveName-2 and TextMove-2. Loading and storing both build their keys here, so the two cannot
// drift apart.
static std::string NameKey(int index) { return "TextMoveName-" + std::to_string(index); }
static std::string FolderKey(int index) { return "TextMove-" + std::to_string(index); }

// The folder and pattern fields stay silent when the store cannot be written.
static void StoreQuietly(const std::string& key, const std::string& value)
{
    files::SaveSetting(kSettingsApp, kSection, key, value);
}

// A destination that cannot be stored is worth one message, not one per keystroke.
static void StoreDestination(const std::string& key, const std::string& value)
{
    // One flag for all ten destination fields: a failure in any of them silences the next ones,
    // and a save that works in any of them makes the next failure show again.
    static bool failureShown = false;
    const files::SaveResult saved = files::SaveSetting(kSettingsApp, kSection, key, value);
    if (saved.ok) {
        failureShown = false;
    } else if (!failureShown) {
        // Set before the box opens, so that a save failing while it is still open adds no second
        // one.
        failureShown = true;
        toolkit::MsgBox(saved.description);
    }
}

Form2::Form2() : Form("Options", 6630, 6945)
{
    Frame4.Place(*this, 120, 0, 6615, 6975);
    Frame4.SetCaption("Frame4");
    BuildFolderControls();
    BuildDestinations();
    BuildSwitchesAndCommands();

    // In front of Frame4, so the borderless frame never takes their clicks.
    File1.Place(*this, 3000, 720, 3495, 1260);
    File1.SetFont(kFieldFont, kFieldPoints);
    Command1.Place(*this, 2760, 6480, 1815, 375);
    Command1.SetCaption("OK");
    Command2.Place(*this, 4680, 6480, 1815, 375);
    Command2.SetCaption("Hide Options");
    File1.ZOrderFront();
    Command1.ZOrderFront();
    Command2.ZOrderFront();

    // The list is attached before Click and Listed are set, so nothing it reports while being
    // attached reaches the handlers.
    File1.ShowList(ThePictureList());
    File1.Click = [this] { File1_Click(); };
    File1.Listed = [] { Forms::Get<Form1>().ListChanged(); };
    Command1.Click = [this] { Command1_Click(); };
    Command2.Click = [this] { Command2_Click(); };

    SetTabOrder({&Command2, &File1, &Check11, &Drive1, &Dir1, &Check22,
                 &TextMove[0], &TextMove[1], &TextMove[2], &TextMove[3], &TextMove[4],
                 &TextMoveName[0], &TextMoveName[1], &TextMoveName[2], &TextMoveName[3], &TextMoveName[4],
                 &Option7, &Option5, &Option4, &Option3, &Option2, &Option1,
                 &Text2, &Text1, &Check45, &Command4, &Command5, &Command1});
}

void Form2::BuildFolderControls()
{
    Label1.Place(Frame4, 0, 0, 1575, 255);
    Label1.SetCaption("File Path to images:    ");
    Text1.Place(Frame4, 0, 240, 4095, 285);
    Text1.SetFont(kFieldFont, kFieldPoints);
    Label2.Place(Frame4, 4200, 0, 1215, 495);
    Label2.SetCaption("Pattern");
    Text2.Place(Frame4, 4200, 240, 1095, 285);
    Text2.SetFont(kFieldFont, kFieldPoints);
    Label3.Place(Frame4, 5400, 0, 735, 495);
    Label3.SetCaption("Drive");
    Drive1.Place(Frame4, 5400, 240, 975, 315);
    Dir1.Place(Frame4, 0, 600, 2775, 1215);

    Text1.Change = [this] { Text1_Change(); };
    Dir1.Change = [this] { Dir1_Change(); };
    Text2.Change = [this] { Text2_Change(); };
}

void Form2::BuildDestinations()
{
    static const char* const folderLabels[5] = {"Location of Moved Files 1", "Location of Moved Files2",
                                                "Location of Moved Files 3", "Location of Moved Files 4",
                                                "Location of Moved Files 5"};
    Frame3.Place(Frame4, 0, 1920, 6375, 3255);
    Frame3.SetCaption("Move Pictures to Location");
    // Rows lie 600 apart, each field 240 below its label. The last row, i = 4, has its field at
    // 2880, which ends at 3165 and so still fits the frame's height of 3255.
    for (int i = 0; i < 5; ++i) {
        LabelMove[i].Place(Frame3, 120, 240 + 600 * i, 3015, 495);
        LabelMove[i].SetCaption(folderLabels[i]);
        TextMove[i].Place(Frame3, 120, 480 + 600 * i, 3615, 285);
        TextMove[i].SetFont(kFieldFont, kFieldPoints);
        LabelMoveName[i].Place(Frame3, 3960, 240 + 600 * i, 1815, 495);
        LabelMoveName[i].SetCaption("Icon Move Name " + std::to_string(i + 1));
        TextMoveName[i].Place(Frame3, 3960, 480 + 600 * i, 2175, 285);
        TextMoveName[i].SetFont(kFieldFont, kFieldPoints);
        // The index is captured by value: the handlers run long after the loop variable is gone.
        TextMove[i].Change = [this, i] { TextMove_Change(i); };
        TextMoveName[i].Change = [this, i] { TextMoveName_Change(i); };
    }
}

void Form2::BuildSwitchesAndCommands()
{
    Frame1.Place(Frame4, 0, 5280, 3375, 615);
    Frame1.SetCaption("Icon Location");
    Option1.Place(Frame1, 120, 240, 615, 255);
    Option1.SetCaption("Top");
    Option2.Place(Frame1, 840, 240, 735, 255);
    Option2.SetCaption("Left");
    Option3.Place(Frame1, 1560, 240, 735, 255);
    Option3.SetCaption("Right");
    Option4.Place(Frame1, 2400, 240, 855, 255);
    Option4.SetCaption("Bottom");
    // Chosen before the Click handlers are set below, so that the default does not call the viewer
    // while this window is still being built.
    Option4.SetValue(true);

    Frame2.Place(Frame4, 3480, 5280, 2895, 615);
    Frame2.SetCaption("Copy or Move Files");
    Option5.Place(Frame2, 240, 240, 1215, 195);
    Option5.SetCaption("Copy Files");
    Option5.SetValue(true);
    Option7.Place(Frame2, 1440, 240, 1095, 195);
    Option7.SetCaption("Move Files");

    Check11.Place(Frame4, 0, 6120, 2175, 195);
    Check11.SetCaption("Pictures Always On Top");
    Check22.Place(Frame4, 0, 6360, 2055, 195);
    Check22.SetCaption("Options Always on Top");
    Check45.Place(Frame4, 0, 6600, 2055, 195);
    Check45.SetCaption("Auto Size Images");
    Command4.Place(Frame4, 2640, 6000, 1815, 375);
    Command4.SetCaption("About");
    Command5.Place(Frame4, 4560, 6000, 1815, 375);
    Command5.SetCaption("E&xit");

    // The bar moves at once; the viewer reads the choice again at every pass.
    for (toolkit::OptionButton* place : {&Option1, &Option2, &Option3, &Option4})
        place->Click = [] { Forms::Get<Form1>().DisplayPicture(); };
    Check11.Click = [this] { Check11_Click(); };
    // Only a watcher: the mode is read at the next pass, but what is read
    // ahead must follow it now.
    Check45.Click = [] { Forms::Get<Form1>().ReadAheadAgain(); };
    Check22.Click = [this] { Check22_Click(); };
    Command4.Click = [this] { Command4_Click(); };
    Command5.Click = [this] { Command5_Click(); };
}

// --- stored settings ----------------------------------------------------------

void Form2::Form_Load()
{
    // With nothing stored, the path field keeps the text it already has, while the pattern falls
    // back to *.jpg and the destinations to empty.
    Text1.SetText(files::GetSetting(kSettingsApp, kSection, "Text1", Text1.Text()));
    Text2.SetText(files::GetSetting(kSettingsApp, kSection, "Text2", "*.jpg"));
    for (int i = 0; i < 5; ++i) {
        TextMoveName[i].SetText(files::GetSetting(kSettingsApp, kSection, NameKey(i), ""));
        TextMove[i].SetText(files::GetSetting(kSettingsApp, kSection, FolderKey(i), ""));
    }
    // Taken after the reads above, so that a notice they give rise to is shown as well.
    if (const std::string notice = files::TakeSettingsNotice(); !notice.empty())
        toolkit::MsgBox(notice);
}

// --- the picture folder and the file list ---------------------------------------

// Each step reads the field anew: the folder list may have rewritten it.
void Form2::Text1_Change()
{
    File1.SetPath(Text1.Text());
    Dir1.SetPath(Text1.Text());
    StoreQuietly("Text1", Text1.Text());
    Forms::Get<Form1>().ReadAheadAgain();
}

// A folder picked in the list goes through the path field, so that Text1_Change stays the one
// place that hands a folder to the file list and stores it.
void Form2::Dir1_Change() { Text1.SetText(Dir1.Path()); }

void Form2::Text2_Change()
{
    File1.SetPattern(Text2.Text());
    StoreQuietly("Text2", Text2.Text());
    // Comes after File1 has its new pattern; the other way round, reading ahead could still start
    // from the old list.
    Forms::Get<Form1>().ReadAheadAgain();
}

void Form2::File1_Click()
{
    // One before the clicked entry, because the viewer steps forward before it shows: a click on
    // entry 4 gives 3, and a click on entry 0 gives -1, the value Command1_Click sets to begin at
    // the top.
    PictureIndex = File1.ListIndex() - 1;
    // This Text1 is the viewer's. The time in front makes its text differ from the last one even
    // when PicturePath has not changed, once the clock has moved on.
    Forms::Get<Form1>().Text1.SetText(toolkit::NowText() + PicturePath);
}

// --- the sorting destinations -----------------------------------------------------

void Form2::TextMoveName_Change(int index)
{
    toolkit::CommandButton& button = Forms::Get<Form1>().Command1[index];
    button.SetCaption(TextMoveName[index].Text());
    // A destination without a name has no button in the viewer; its folder stays stored and comes
    // back into use when a name is typed.
    button.SetVisible(button.Caption() != "");
    ShowKeyAndFolder(index);
    StoreDestination(NameKey(index), TextMoveName[index].Text());
}

void Form2::TextMove_Change(int index)
{
    ShowKeyAndFolder(index);
    StoreDestination(FolderKey(index), TextMove[index].Text());
}

// Set here, so that hovering over a button never has to read this window.
void Form2::ShowKeyAndFolder(int index)
{
    // The number counts from 1: index 0 with the folder /pics gives "1 — /pics".
    Forms::Get<Form1>().Command1[index].SetToolTipText(std::to_string(index + 1) + " \u2014 " + TextMove[index].Text());
}

// --- layout and commands --------------------------------------------------------

void Form2::Form_Resize() { CompactLayout(); }

void Form2::CompactLayout()
{
    // "Show Options" on the button means the window is compact now. Command2_Click and
    // RestoreFullSize compare the captions too, so a changed wording has to change in all of them.
    if (Command2.Caption() != "Show Options")
        return;
    File1.SetWidth(Width() - 150);
    File1.SetLeft(0);
    File1.SetTop(0);
    // The list starts at 0, so its lower edge meets the buttons' top: in a window 7455 high, both
    // lie at 6455.
    File1.SetHeight(Height() - 1000);
    Command1.SetTop(Height() - 1000);
    Command2.SetTop(Height() - 1000);
}

// The next Next shows the list's first entry.
void Form2::Command1_Click()
{
    PictureIndex = -1;
    Hide();
}

void Form2::Command2_Click()
{
    if (Command2.Caption() != "Show Options") {
        // The caption changes first, since CompactLayout does nothing until it reads "Show
        // Options".
        Command2.SetCaption("Show Options");
        CompactLayout();
        Frame4.SetVisible(false);
        return;
    }
    // Changed before the sizes are, so that a resize arriving from here on finds the full mode and
    // CompactLayout leaves the list alone.
    Command2.SetCaption("Hide Options");
    File1.SetTop(720);
    File1.SetLeft(3000);
    File1.SetWidth(3495);
    File1.SetHeight(1270);
    Frame4.SetVisible(true);
    // A maximized or minimized window would not take the size: the size steps
    // follow once the window system has restored it.
    if (WindowState() != toolkit::vbNormal)
        SetWindowState(toolkit::vbNormal, [this] { RestoreFullSize(); });
    else
        RestoreFullSize();
}

void Form2::RestoreFullSize()
{
    if (Command2.Caption() != "Hide Options")
        return; // hidden again meanwhile
    SetHeight(7455);
    SetWidth(6750);
    // Back to the top the constructor gave both buttons, as CompactLayout had tied them to the
    // window's height. Their left edges were not moved and need no restoring.
    Command1.SetTop(6480);
    Command2.SetTop(6480);
}

void Form2::Command4_Click()
{
    toolkit::MsgBox(std::string("Sorvane 2.1") + "\r\n" + "\r\n" +
                    "Written By: " + "the Sorvane authors" + "\r\n" +
                    "Email: " + "none" + " " + "\r\n" +
                    "Web Site: " + "none" + " " + "\r\n");
}

void Form2::Command5_Click()
{
    // Yes ends the program once the sorts under way have run, as the viewer's close box does.
    if (toolkit::MsgBox("Are you sure you want to Exit the Program?", toolkit::vbYesNo) == toolkit::vbYes)
        Forms::Get<Form1>().EndWhenSortsAreDone();
}

void Form2::Check11_Click()
{
    // 1 means ticked; with any other value the viewer gives up its place on top. Check22_Click
    // does the same for this window, independently.
    const bool onTop = Check11.Value() == 1;
    Module1::SetAlwaysOnTop(Forms::Get<Form1>(), onTop);
}

void Form2::Check22_Click()
{
    const bool onTop = Check22.Value() == 1;
    Module1::SetAlwaysOnTop(*this, onTop);
}
