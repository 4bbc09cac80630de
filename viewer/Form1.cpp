#include "viewer/Form1.h"

#include "app/State.h"
#include "files/FileCopy.h"
#include "options/Form2.h"
#include "toolkit/Application.h"
#include "toolkit/Error.h"
#include "toolkit/MsgBox.h"

using toolkit::Forms;

static const double kPixelsPerHimetric = 26.46;

// Everything after the last "/": the name the copy keeps.
static std::string FileNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// A destination the user did not choose is never written: an empty folder
// would mean the root, a relative one wherever the program was started.
static void CheckDestination(const std::string& folder, const std::string& buttonName)
{
    if (folder.empty())
        throw toolkit::Error("No destination folder is set for " + buttonName);
    if (folder.front() != '/')
        throw toolkit::Error("The destination folder for " + buttonName + " must be a full path");
}

// The picture's full path, joined as it stands: a folder ending in "/" gives two.
static std::string EntryPath(const toolkit::FileListBox& list, const std::string& name)
{
    return list.Path() + "/" + name;
}

// Runs a step whose failure the user is told about.
template <class Step> static void Reported(Step step)
{
    try {
        step();
    } catch (const toolkit::Error& failure) {
        toolkit::MsgBox(failure.Description());
    }
}

Form1::Form1() : Form("Sorvane 2.1", 12435, 6300)
{
    Picture1.Place(*this, 120, 120, 4815, 3495);
    Text1.Place(*this, 5400, 2760, 1215, 495);
    Text1.SetText("Text1");
    Text1.SetVisible(false);
    Frame1.Place(*this, 120, 6000, 12255, 255);
    Frame1.SetCaption("Frame1");

    Command3.Place(Frame1, 0, 0, 1335, 255);
    Command3.SetCaption("Menu");
    Command2.Place(Frame1, 1440, 0, 1335, 255);
    Command2.SetCaption("Previous");
    CommandSkip.Place(Frame1, 2880, 0, 1455, 255);
    CommandSkip.SetCaption("Next");
    const double sortLefts[5] = {4440, 6000, 7560, 9120, 10680};
    for (int i = 0; i < 5; ++i) {
        Command1[i].Place(Frame1, sortLefts[i], 0, 1455, 255);
        Command1[i].SetCaption("Move");
        Command1[i].SetVisible(false);
        Command1[i].Click = [this, i] { Command1_Click(i); };
    }

    Command3.Click = [this] { Command3_Click(); };
    Command2.Click = [this] { Command2_Click(); };
    CommandSkip.Click = [this] { CommandSkip_Click(); };
    Text1.Change = [this] { Text1_Change(); };
    Picture1.Refined = [this] { Picture1_Refined(); };

    CommandSkip.SetToolTipText("Next (Right arrow, Page Down)");
    Command2.SetToolTipText("Previous (Left arrow, Page Up)");
    SetKeyPreview(true);

    SetTabOrder({&Picture1, &Text1, &CommandSkip, &Command1[0], &Command1[1], &Command1[2], &Command1[3],
                 &Command1[4], &Command3, &Command2});
}

void Form1::Form_Resize() { DisplayPicture(); }

// Closing the viewer ends the program, whatever else is open.
void Form1::Form_Unload() { toolkit::End(); }

// One key per destination and the arrows to step, through the same handlers
// as the clicks. A key held down acts once; with Ctrl, Alt or Meta it is the
// desktop's.
bool Form1::Form_KeyDown(const toolkit::KeyPress& key)
{
    using Key = toolkit::KeyPress::Key;
    if (key.control || key.alt || key.meta)
        return false;
    toolkit::CommandButton* button = nullptr;
    if (key.key == Key::Right || key.key == Key::PageDown)
        button = &CommandSkip;
    else if (key.key == Key::Left || key.key == Key::PageUp)
        button = &Command2;
    else if (key.key == Key::Digit && key.digit >= 1 && key.digit <= 5 && Command1[key.digit - 1].Visible())
        button = &Command1[key.digit - 1];
    if (!button)
        return false;
    if (!key.repeat)
        button->Click();
    return true;
}

void Form1::Command3_Click() { Forms::Get<Form2>().Show(); }

void Form1::Command2_Click()
{
    Reported([this] { Step(-1); });
}

void Form1::CommandSkip_Click()
{
    Reported([this] { NewPicture(); });
}

void Form1::Text1_Change()
{
    Reported([this] { NewPicture(); });
}

void Form1::NewPicture() { Step(+1); }

void Form1::Step(int by)
{
    PictureIndex = ToIndex(PictureIndex + by);
    Form2& options = Forms::Get<Form2>();
    if (options.File1.List(PictureIndex).empty()) {
        toolkit::MsgBox("Picture not found");
        return;
    }
    PicturePath = EntryPath(options.File1, options.File1.List(PictureIndex));
    DisplayPicture();
}

void Form1::Command1_Click(int index)
{
    Reported([this, index] {
        const std::string source = Picture1.Tag();
        const std::string folder = Forms::Get<Form2>().TextMove[index].Text();
        CheckDestination(folder, Command1[index].Caption());
        const files::CopyResult copied = files::CopyFile(source, folder + "/" + FileNameOf(source));
        if (!copied.ok())
            throw toolkit::Error(copied.description);
        NewPicture();
    });
}

// Each step stands on its own: a step that fails is skipped and the next one runs.
void Form1::DisplayPicture()
{
    const bool autoSize = Forms::Get<Form2>().Check45.Value() == 1;
    shownAutoSize_ = autoSize;
    if (autoSize)
        AutoSizePass();
    else
        NormalPass();
    ReadAheadNext(autoSize);
}

// A sharper decode of the picture on show: its pass again, in the mode that
// showed it, since the check box counts only from the next pass.
void Form1::Picture1_Refined()
{
    if (shownAutoSize_)
        AutoSizePass();
    else
        NormalPass();
}

// The entry that Next would show, decoded while the user looks at this one.
void Form1::ReadAheadNext(bool autoSize)
{
    const toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    const std::string next = list.List(PictureIndex + 1);
    if (next.empty())
        return;
    if (autoSize)
        toolkit::ReadAheadToStretchOver(EntryPath(list, next), Picture1);
    else
        toolkit::ReadAheadToShowIn(EntryPath(list, next), Picture1);
}

// What is on show is what a sorting button copies, so a file that cannot be
// shown leaves the box empty but for a line that says so.
static void NoteLoadFailure(toolkit::PictureBox& box, const toolkit::Picture& loaded)
{
    if (!loaded.LoadError().empty())
        box.Print("Cannot show " + FileNameOf("/" + box.Tag()) + ": " + loaded.LoadError());
}

void Form1::NormalPass()
{
    Picture1.SetWidth(Width() - 350);
    Picture1.SetHeight(Height() - 1000);
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToShowIn(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    NoteLoadFailure(Picture1, loaded);
    Frame1.SetTop(Height() - 800);
}

void Form1::AutoSizePass()
{
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToStretchOver(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    Picture1.SetScaleMode(toolkit::vbPixels);
    Picture1.SetAutoRedraw(true);
    const toolkit::Picture shown = Picture1.GetPicture();
    Picture1.PaintPicture(shown, 0, 0, Picture1.ScaleWidth(), Picture1.ScaleHeight(), 0, 0,
                          shown.Width() / kPixelsPerHimetric, shown.Height() / kPixelsPerHimetric);
    Picture1.SetPicture(Picture1.Image());
    NoteLoadFailure(Picture1, loaded);
}
